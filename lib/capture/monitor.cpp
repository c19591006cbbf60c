#include "capture/monitor.h"

#include <algorithm>

namespace crv::capture {

std::string to_debug_string(const MonitorRect& rect) {
  return "MonitorRect { x: " + std::to_string(rect.x) + ", y: " + std::to_string(rect.y) +
         ", width: " + std::to_string(rect.width) + ", height: " + std::to_string(rect.height) +
         " }";
}

bool monitor_matches(const MonitorInfo& monitor, std::optional<std::uint32_t> index) {
  return index ? monitor.index == *index : monitor.primary;
}

CaptureResult<MonitorInfo> choose_monitor(std::span<const MonitorInfo> monitors,
                                          std::optional<std::uint32_t> index) {
  const auto it = std::ranges::find_if(
      monitors, [&](const MonitorInfo& m) { return monitor_matches(m, index); });
  if (it == monitors.end()) return std::unexpected(CaptureError::monitor_not_found());
  return *it;
}

}  // namespace crv::capture
