// Stands in for the GDI capture back end on Linux: copies one monitor of an X screen on every
// call, with MIT-SHM when the server offers it and XGetImage otherwise, and reads the pointer
// position with XQueryPointer. It reads no pointer image (`shape` stays absent) and, like GDI,
// does not notice a later change of the screen size. The X screen is one monitor: its root
// window at the origin.
//
// Its time-out works as GDI's does: the first call grabs at once, every later call first sleeps
// for the whole time-out. Used from one thread, as every Capturer; it owns its own connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capturer.h"

namespace crv::capture {

// The value of DISPLAY when it is set and a connection to it opens.
std::optional<std::string> x11_display_from_environment();

// The monitors of an X display: its default screen as one primary monitor at the origin.
CaptureResult<std::vector<MonitorInfo>> x11_list_monitors(const std::string& display);

struct X11CaptureOptions {
  bool use_shm = true;  // false: always XGetImage
};

class X11Capturer final : public Capturer {
 public:
  struct Impl;
  explicit X11Capturer(std::unique_ptr<Impl> impl);
  ~X11Capturer() override;

  [[nodiscard]] const MonitorInfo& info() const override;
  CaptureResult<std::optional<Frame>> capture(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] const CursorState& cursor() const override;

  // Whether images come through shared memory (else XGetImage).
  [[nodiscard]] bool uses_shm() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A capturer for the monitor of `display` chosen by the usual rule (the index, or the primary).
CaptureResult<std::unique_ptr<X11Capturer>> x11_capturer_new(const std::string& display,
                                                             std::optional<std::uint32_t> index,
                                                             X11CaptureOptions options = {});

}  // namespace crv::capture
