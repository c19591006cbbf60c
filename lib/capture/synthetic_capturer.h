// Stands in for a screen where there is none (no display, tests): a moving pattern whose pixels
// and pointer depend only on the frame number, produced at a fixed frame period. It captures
// nothing from the machine.
//
// Like desktop duplication it answers "no image" when the time-out passes before the next frame
// is due; the first call returns frame 0 at once. Used from one thread, as every Capturer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "capture/capturer.h"

namespace crv::capture {

// The time source of a synthetic capturer, replaceable so that tests run on fake time.
struct SyntheticClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;

  static SyntheticClock system();
};

// The monitor list of a machine with only the synthetic screen: one 1280 x 720 output at the
// origin, named "SYNTHETIC".
MonitorInfo synthetic_monitor();

// BGRA pixels (fourth byte 255) of frame `number` of a width x height synthetic screen.
std::vector<std::uint8_t> synthetic_image(std::uint32_t width, std::uint32_t height,
                                          std::uint64_t number);
// The same drawn over `image` (width x height x 4 bytes, whatever it held), so that a sender of
// many frames reuses one buffer.
void draw_synthetic_image(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                          std::uint64_t number);

class SyntheticCapturer final : public Capturer {
 public:
  // Frame n is due `frame_period` x n after creation.
  SyntheticCapturer(MonitorInfo info, std::chrono::nanoseconds frame_period,
                    SyntheticClock clock = SyntheticClock::system());

  [[nodiscard]] const MonitorInfo& info() const override { return info_; }
  CaptureResult<std::optional<Frame>> capture(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] const CursorState& cursor() const override { return cursor_; }

  // The number of the last frame returned; nullopt before the first.
  [[nodiscard]] std::optional<std::uint64_t> last_frame_number() const { return last_; }

 private:
  Frame render(std::uint64_t number);

  MonitorInfo info_;
  std::chrono::nanoseconds period_;
  SyntheticClock clock_;
  std::chrono::steady_clock::time_point created_;
  std::optional<std::uint64_t> last_;
  CursorState cursor_;
};

}  // namespace crv::capture
