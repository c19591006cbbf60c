// The Linux stand-in has one back end for both roles: screen_capturer_new (X11 when DISPLAY
// opens, else the synthetic screen). It never loses access, so the worker's GDI fallback is only
// reached when the first choice failed for another reason.
#include "capture/screen_capturer.h"
#include "crv-agent/media/media_platform.h"

namespace crv::media {
namespace {

class ScreenCapturerFactory final : public CapturerFactory {
 public:
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> duplication(
      std::optional<std::uint32_t> index) override {
    return capture::screen_capturer_new(index);
  }
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) override {
    return capture::screen_capturer_new(index);
  }
};

}  // namespace

std::unique_ptr<CapturerFactory> platform_capturer_factory() {
  return std::make_unique<ScreenCapturerFactory>();
}

}  // namespace crv::media
