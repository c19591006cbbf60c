// What the session's tasks send to the input worker: the viewer's pointer, wheel, key and text
// input, the monitor onto which later pointer positions are mapped, and the release of what the
// viewer holds when some of its input was lost. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "capture/monitor.h"

namespace crv::input {

// Positions are normalised over the current monitor: 0 is its first pixel column (row), 65535
// its last; larger values count as 65535.
inline constexpr std::uint32_t kMaxNormalised = 65535;

struct PointerMove {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// `button`: 0 left, 1 right, 2 middle, 3 first extra (X1), 4 second extra (X2).
struct PointerButton {
  std::uint8_t button = 0;
  bool down = false;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// Wheel amounts as the viewer sent them.
struct Scroll {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};

// One key transition by hardware scan code; `extended` is the E0 prefix.
struct Key {
  std::uint16_t scancode = 0;
  bool extended = false;
  bool down = false;
};

// Typed as Unicode characters, whatever the keyboard layout (UTF-8, 1 to 4,096 bytes).
struct TextInput {
  std::string text;
};

struct MonitorGeometry {
  capture::MonitorRect rect;
};

// The agent's own: some of what the viewer sent was dropped on its way here, perhaps a release,
// so every key and button the viewer holds is let go at this point of its input.
struct ReleaseHeld {};

using InputEvent =
    std::variant<PointerMove, PointerButton, Scroll, Key, TextInput, MonitorGeometry, ReleaseHeld>;

}  // namespace crv::input
