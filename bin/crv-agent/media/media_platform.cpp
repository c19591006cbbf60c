/*
 * Builds the MediaPlatform the worker runs on outside tests: this platform's capturer factory,
 * create_video_encoder, and two adapters that forward input-desktop calls to the capture library
 * and time calls to the standard steady and system clocks and to this_thread sleeps.
 */
#include "crv-agent/media/media_platform.h"

#include <thread>

namespace crv::media {
namespace {

class SystemDesktop final : public DesktopFollower {
 public:
  std::expected<capture::DesktopSwitch, std::string> switch_to_input_desktop() override {
    return capture::switch_to_input_desktop();
  }
  std::optional<std::string> current_desktop_name() override {
    return capture::current_desktop_name();
  }
};

class SystemClock final : public WorkerClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  [[nodiscard]] std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

// Each call makes new adapters; callers keep the returned objects so one set serves every worker
// generation.
MediaPlatform system_media_platform() {
  return {platform_capturer_factory(), &encode::create_video_encoder,
          std::make_shared<SystemDesktop>(), std::make_shared<SystemClock>()};
}

}  // namespace crv::media
