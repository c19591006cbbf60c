/*
 * Maps normalised pointer positions to monitor pixels and back, and moves an injected pointer off
 * protected rectangles. avoid_protected_regions turns the position into a pixel, finds the first
 * rectangle in list order that contains it, and steps to the nearest neighbour just outside that
 * rectangle which lies on the monitor. It repeats this up to four times, then maps the pixel back
 * with upward rounding so that monitor_pixel gives the same pixel again.
 */
#include "input/pointer_keep_out.h"

#include <algorithm>
#include <array>

#include "input/input_event.h"

namespace crv::input {
namespace {

constexpr std::int64_t kScale = kMaxNormalised;

// span is floored at 0, so a monitor 0 or 1 pixel wide maps every position to its origin; for
// example, 5089 across 1920 pixels gives 1919*5089/65535 = 149.
std::int64_t to_pixel(std::int64_t origin, std::uint32_t extent, std::uint32_t position) {
  const std::int64_t span = std::max<std::int64_t>(std::int64_t{extent} - 1, 0);
  return origin + span * std::min<std::int64_t>(position, kScale) / kScale;
}

// span is floored at 1 so the division never divides by zero, and the ceiling division undoes
// to_pixel's flooring: offset 200 on 1080 rows gives 12148, which maps back to 200.
std::uint32_t to_normalised(std::int64_t origin, std::uint32_t extent, std::int64_t pixel) {
  const std::int64_t span = std::max<std::int64_t>(std::int64_t{extent} - 1, 1);
  const std::int64_t offset = std::clamp<std::int64_t>(pixel - origin, 0, span);
  const std::int64_t rounded_up = (offset * kScale + span - 1) / span;
  return static_cast<std::uint32_t>(std::min(kScale, rounded_up));
}

// The far edges are computed in 64 bits, so origin plus extent cannot overflow.
bool on_monitor(const capture::MonitorRect& m, Pixel p) {
  return m.x <= p.x && p.x < std::int64_t{m.x} + m.width && m.y <= p.y &&
         p.y < std::int64_t{m.y} + m.height;
}

std::int64_t distance(Pixel a, Pixel b) {
  return (a.x > b.x ? a.x - b.x : b.x - a.x) + (a.y > b.y ? a.y - b.y : b.y - a.y);
}

// The nearest point just outside `rect`, among those on the monitor; the monitor's bottom-left
// pixel when none is.
Pixel step_out(const capture::MonitorRect& monitor, const ipc::ScreenRect& rect, Pixel p) {
  // The candidates are in the order below, above, left, right, and a tie keeps the earlier one, so
  // below wins when it is as close as another.
  const std::array<Pixel, 4> candidates = {{
      {p.x, std::int64_t{rect.y} + rect.height},  // below
      {p.x, std::int64_t{rect.y} - 1},            // above
      {std::int64_t{rect.x} - 1, p.y},            // left
      {std::int64_t{rect.x} + rect.width, p.y},   // right
  }};
  const Pixel* best = nullptr;
  for (const Pixel& c : candidates) {
    if (!on_monitor(monitor, c)) continue;
    // Strictly smaller: on a tie the earlier candidate stays.
    if (best == nullptr || distance(c, p) < distance(*best, p)) best = &c;
  }
  if (best != nullptr) return *best;
  // This fallback pixel may still lie inside the rectangle; the caller's move limit then stops the
  // search.
  return {monitor.x, std::int64_t{monitor.y} + monitor.height - 1};
}

}  // namespace

Pixel monitor_pixel(const capture::MonitorRect& monitor, std::uint32_t x, std::uint32_t y) {
  return {to_pixel(monitor.x, monitor.width, x), to_pixel(monitor.y, monitor.height, y)};
}

NormalisedPoint normalised_position(const capture::MonitorRect& monitor, Pixel pixel) {
  return {to_normalised(monitor.x, monitor.width, pixel.x),
          to_normalised(monitor.y, monitor.height, pixel.y)};
}

bool rect_contains(const ipc::ScreenRect& rect, Pixel pixel) {
  return rect.x <= pixel.x && pixel.x < std::int64_t{rect.x} + rect.width && rect.y <= pixel.y &&
         pixel.y < std::int64_t{rect.y} + rect.height;
}

const ipc::ScreenRect* first_containing(const ipc::RegionList& regions, Pixel pixel) {
  for (const ipc::ScreenRect& rect : regions) {
    if (rect_contains(rect, pixel)) return &rect;
  }
  return nullptr;
}

NormalisedPoint avoid_protected_regions(const capture::MonitorRect& monitor,
                                        const ipc::ProtectedRegions& regions, std::uint32_t x,
                                        std::uint32_t y) {
  // The local shared_ptr keeps the list alive while the overload below holds pointers into it.
  const std::shared_ptr<const ipc::RegionList> list = regions.snapshot();
  return avoid_protected_regions(monitor, *list, x, y);
}

NormalisedPoint avoid_protected_regions(const capture::MonitorRect& monitor,
                                        const ipc::RegionList& regions, std::uint32_t x,
                                        std::uint32_t y) {
  if (regions.empty()) return {x, y};
  Pixel p = monitor_pixel(monitor, x, y);
  // Four moves at most: a point pushed into a neighbouring rectangle is moved again, but a
  // region layout with no way out must not keep the pointer from being injected.
  int moves = 0;
  while (moves < 4) {
    const ipc::ScreenRect* rect = first_containing(regions, p);
    if (rect == nullptr) break;
    p = step_out(monitor, *rect, p);
    ++moves;
  }
  // When no rectangle contained the point, the original bits are returned without re-quantising.
  if (moves == 0) return {x, y};
  return normalised_position(monitor, p);
}

}  // namespace crv::input
