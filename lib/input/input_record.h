// The records an injection is made of, laid out as the system's INPUT records (keyboard or
// mouse, with the system's flag values), and the sink that delivers a list of them in one call.
// The injector builds records on every platform; only the sink touches the platform.
//
// A sink belongs to the thread that uses it (the input worker); it is created on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace crv::input {

// Keyboard record flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyUp = 0x0002;        // KEYEVENTF_KEYUP
inline constexpr std::uint32_t kKeyUnicode = 0x0004;   // KEYEVENTF_UNICODE
inline constexpr std::uint32_t kKeyScancode = 0x0008;  // KEYEVENTF_SCANCODE

// Mouse record flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// `mouse_data` of an extra button.
inline constexpr std::int32_t kXButton1 = 1;
inline constexpr std::int32_t kXButton2 = 2;

struct MouseRecord {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // wheel amount (signed) or extra-button number
  std::uint32_t flags = 0;

  friend bool operator==(const MouseRecord&, const MouseRecord&) = default;
};

struct KeyboardRecord {
  std::uint16_t vk = 0;  // always 0: keys go by scan code or Unicode unit
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;

  friend bool operator==(const KeyboardRecord&, const KeyboardRecord&) = default;
};

using InputRecord = std::variant<MouseRecord, KeyboardRecord>;

// The virtual screen: the rectangle spanning every monitor, in desktop pixels.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  friend bool operator==(const VirtualScreen&, const VirtualScreen&) = default;
};

class InputSink {
 public:
  InputSink() = default;
  InputSink(const InputSink&) = delete;
  InputSink& operator=(const InputSink&) = delete;
  virtual ~InputSink() = default;

  // Injects the records in order as one call; returns how many were injected.
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
  // The records of one text, the same way, except that a sink that types them one at a time,
  // taking its time over each (the X11 stand-in), asks `stop` before each and leaves out the
  // rest once it says so. By default one call takes them all at once (SendInput).
  virtual std::uint32_t send_text(std::span<const InputRecord> records,
                                  const std::function<bool()>& stop) {
    (void)stop;
    return send_input(records);
  }
  // Read afresh on every call: monitors may be added or moved while a session runs.
  virtual VirtualScreen virtual_screen() = 0;
  // The process that owns the foreground window (the one keys go to), followed by the processes
  // it was started by where the system tells that cheaply; empty when it cannot be told.
  virtual std::vector<std::uint32_t> foreground_processes() { return {}; }
};

// The platform's sink: SendInput on Windows. On Linux, XTest on the display named by DISPLAY,
// or a recording sink over the synthetic 1280 x 720 screen when there is no usable display.
std::unique_ptr<InputSink> create_input_sink();

}  // namespace crv::input
