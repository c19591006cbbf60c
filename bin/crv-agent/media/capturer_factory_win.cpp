// Placeholder until the Windows capture back ends exist: the desktop-duplication and GDI
// capturers are not built yet, so both report themselves unavailable and a session on Windows
// fails to start its media pipeline with that error. Replace with the real chooser once they land.
#include "crv-agent/media/media_platform.h"

namespace crv::media {
namespace {

class UnavailableCapturerFactory final : public CapturerFactory {
 public:
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> duplication(
      std::optional<std::uint32_t>) override {
    return std::unexpected(
        capture::CaptureError::unsupported("desktop duplication capturer not yet available"));
  }
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> gdi(
      std::optional<std::uint32_t>) override {
    return std::unexpected(capture::CaptureError::unsupported("GDI capturer not yet available"));
  }
};

}  // namespace

std::unique_ptr<CapturerFactory> platform_capturer_factory() {
  return std::make_unique<UnavailableCapturerFactory>();
}

}  // namespace crv::media
