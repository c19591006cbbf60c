// The desktop-duplication back end: copies changed desktop images of one output and tracks the
// pointer, converting its image to RGBA. The capture rules (time-outs, which calls release the
// frame, when an image or the pointer counts as new) live here over a DesktopDuplication, so
// that they run against a scripted duplication in tests; the DXGI objects live in
// dxgi_capturer_win.cpp.
//
// Created, used and destroyed on one thread; it never tries to recover from lost access (the
// owner makes a new one).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capturer.h"
#include "capture/pointer_shape.h"

namespace crv::capture {

// The log target of the desktop duplication capturer.
inline constexpr std::string_view kDxgiTarget = "crv_capture::dxgi";

// What one acquired duplication frame reports.
struct DuplicationFrameInfo {
  std::int64_t last_present_time = 0;       // non-zero: the image changed
  std::int64_t last_mouse_update_time = 0;  // non-zero: the position below is new
  std::int32_t pointer_x = 0;               // as the system reports it
  std::int32_t pointer_y = 0;
  bool pointer_visible = false;
  std::uint32_t pointer_shape_buffer_size = 0;  // non-zero: a new pointer image can be read
  bool has_desktop_image = false;               // a desktop resource came with the frame
};

// The image of the acquired frame, rows packed (width * 4 bytes each).
struct DuplicationImage {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The system's duplication of one output. Between a successful acquire() and release_frame()
// the other calls refer to the acquired frame.
class DesktopDuplication {
 public:
  virtual ~DesktopDuplication() = default;
  // The next frame within `timeout_ms`; nullopt when the time-out passed. Errors: AccessLost,
  // or Os("AcquireNextFrame: ...").
  virtual CaptureResult<std::optional<DuplicationFrameInfo>> acquire(std::uint32_t timeout_ms) = 0;
  // Reads the pointer image into `buffer` (its whole length is offered). The error is the
  // system's text for the failure.
  struct ShapeRead {
    PointerShapeInfo info;
    std::uint32_t required_size = 0;
  };
  virtual std::expected<ShapeRead, std::string> read_pointer_shape(
      std::vector<std::uint8_t>& buffer) = 0;
  // Copies the frame's desktop image.
  virtual CaptureResult<DuplicationImage> copy_image() = 0;
  virtual CaptureResult<void> release_frame() = 0;
};

class DxgiCapturer final : public Capturer {
 public:
  DxgiCapturer(MonitorInfo info, std::unique_ptr<DesktopDuplication> duplication);

  [[nodiscard]] const MonitorInfo& info() const override { return info_; }
  // Waits up to the time-out (in whole milliseconds) for the next change of the output.
  CaptureResult<std::optional<Frame>> capture(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] const CursorState& cursor() const override { return cursor_; }

 private:
  // Reads and converts a reported pointer image; true when a new shape was stored.
  bool read_pointer_shape(std::uint32_t size);

  MonitorInfo info_;
  std::vector<std::uint8_t> shape_buffer_;  // reused by every read
  std::chrono::steady_clock::time_point created_;
  CursorState cursor_;
  std::unique_ptr<DesktopDuplication> duplication_;
  bool delivered_ = false;
};

// The time-out in whole milliseconds, truncated, as the system takes it.
std::uint32_t duplication_timeout_ms(std::chrono::nanoseconds timeout);

}  // namespace crv::capture
