// The monitor model: one display output, its rectangle on the virtual desktop and the rule that
// picks the output a capturer works on. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "capture/capture_error.h"

namespace crv::capture {

// An output's rectangle in virtual-desktop pixels.
struct MonitorRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// The form used in log fields: MonitorRect { x: 0, y: 0, width: 1920, height: 1080 }.
std::string to_debug_string(const MonitorRect& rect);

struct MonitorInfo {
  std::string name;  // the output's device name, e.g. \\.\DISPLAY1
  MonitorRect rect;
  // Position among the listed outputs over all adapters: the monitor's identity for the viewer
  // and the media worker, stable while the set of attached outputs stays the same.
  std::uint32_t index = 0;
  bool primary = false;  // the output's top-left corner is the desktop origin

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// Whether `monitor` is the one a capturer asked for `index` works on: the output with that
// index, or the primary output when no index is given.
bool monitor_matches(const MonitorInfo& monitor, std::optional<std::uint32_t> index);

// The first matching monitor of a list, or Os("monitor not found"). A requested index never
// falls back to the primary output.
CaptureResult<MonitorInfo> choose_monitor(std::span<const MonitorInfo> monitors,
                                          std::optional<std::uint32_t> index);

}  // namespace crv::capture
