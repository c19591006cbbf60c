/*
 * Chooses the Linux capture back end. When a display can be taken from the environment, the X11
 * capturer handles the index and its errors are passed through. Otherwise a one-entry synthetic
 * monitor list goes through choose_monitor, so the index rules match.
 */
#include "capture/screen_capturer.h"
#include "capture/synthetic_capturer.h"
#include "capture/x11_capturer.h"

namespace crv::capture {

CaptureResult<std::unique_ptr<Capturer>> screen_capturer_new(std::optional<std::uint32_t> index) {
  if (auto display = x11_display_from_environment()) {
    auto capturer = x11_capturer_new(*display, index);
    if (!capturer) return std::unexpected(std::move(capturer.error()));
    return std::unique_ptr<Capturer>(std::move(*capturer));
  }
  const MonitorInfo screen = synthetic_monitor();
  auto chosen = choose_monitor({&screen, 1}, index);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // 1'000'000'000 / 30 gives a period of 33,333,333 ns.
  return std::make_unique<SyntheticCapturer>(*chosen, std::chrono::nanoseconds{1'000'000'000} / 30);
}

}  // namespace crv::capture
