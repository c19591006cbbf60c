// What the media worker needs from the machine, behind small interfaces so that the worker's
// loop runs unchanged on fake time, a scripted capturer and a recording encoder: the capture back
// ends, the encoder choice, input-desktop following and the clock.
//
// Every object is called on the worker thread only, by one worker generation at a time; the
// supervisor hands the same objects from one generation to the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/capturer.h"
#include "capture/input_desktop.h"
#include "encode/encoder_choice.h"

namespace crv::media {

// The two capture back ends of the worker: desktop duplication, tried first, and the GDI copy
// it falls back to. An index names the output (MonitorInfo::index); none means the primary.
class CapturerFactory {
 public:
  virtual ~CapturerFactory() = default;
  virtual capture::CaptureResult<std::unique_ptr<capture::Capturer>> duplication(
      std::optional<std::uint32_t> index) = 0;
  virtual capture::CaptureResult<std::unique_ptr<capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) = 0;
};

// This platform's back ends (capturer_factory_<platform>.cpp).
std::unique_ptr<CapturerFactory> platform_capturer_factory();

// Moves the calling thread to the input desktop (see capture/input_desktop.h).
class DesktopFollower {
 public:
  virtual ~DesktopFollower() = default;
  virtual std::expected<capture::DesktopSwitch, std::string> switch_to_input_desktop() = 0;
  virtual std::optional<std::string> current_desktop_name() = 0;
};

// The worker's clock: monotonic time for its intervals, wall time for capture times, and the
// sleeps of its retry paths.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// create_video_encoder's signature: preference, width, height, fps, kbps.
using EncoderFactory = std::function<capture::CaptureResult<encode::ChosenEncoder>(
    encode::EncoderPreference, std::uint32_t, std::uint32_t, float, std::uint32_t)>;

struct MediaPlatform {
  std::shared_ptr<CapturerFactory> capturers;
  EncoderFactory encoders;
  std::shared_ptr<DesktopFollower> desktop;
  std::shared_ptr<WorkerClock> clock;
};

// The machine's: platform capturers, create_video_encoder, the real desktop calls and clocks.
MediaPlatform system_media_platform();

}  // namespace crv::media
