// The mapping between normalised pointer positions and monitor pixels, and the keep-out that
// moves an injected pointer off the rectangles that pipe clients declare protected (the shell's
// own window with its decision buttons). Pure functions; safe on any thread.
#pragma once

#include <cstdint>

#include "capture/monitor.h"
#include "ipc/protected_regions.h"

namespace crv::input {

struct Pixel {
  std::int64_t x = 0;
  std::int64_t y = 0;

  friend bool operator==(const Pixel&, const Pixel&) = default;
};

struct NormalisedPoint {
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  friend bool operator==(const NormalisedPoint&, const NormalisedPoint&) = default;
};

// 0 maps to the monitor's first column (row), 65535 (and anything above) to its last; a monitor
// 0 or 1 pixel wide (high) maps everything to its first column (row).
Pixel monitor_pixel(const capture::MonitorRect& monitor, std::uint32_t x, std::uint32_t y);

// The inverse, rounded up so that monitor_pixel gives back the same pixel on every monitor up to
// 65,536 pixels wide and high; pixels off the monitor are clamped onto it.
NormalisedPoint normalised_position(const capture::MonitorRect& monitor, Pixel pixel);

// Right and bottom edges are exclusive; an empty rectangle contains nothing.
bool rect_contains(const ipc::ScreenRect& rect, Pixel pixel);
// The first rectangle in list order that contains the pixel, or null.
const ipc::ScreenRect* first_containing(const ipc::RegionList& regions, Pixel pixel);

// The normalised position to inject for (x, y): unchanged (bit for bit, even above 65535) when
// its pixel lies in no protected rectangle, else moved off them by at most four steps to the
// nearest usable edge neighbour. Never fails.
NormalisedPoint avoid_protected_regions(const capture::MonitorRect& monitor,
                                        const ipc::ProtectedRegions& regions, std::uint32_t x,
                                        std::uint32_t y);
// The same over a list already taken from the store.
NormalisedPoint avoid_protected_regions(const capture::MonitorRect& monitor,
                                        const ipc::RegionList& regions, std::uint32_t x,
                                        std::uint32_t y);

}  // namespace crv::input
