// The worker's two Windows back ends: desktop duplication first, GDI where duplication cannot
// be made or keeps being lost (the worker decides when, see media_worker.cpp).
#include "capture/dxgi_capturer_win.h"
#include "capture/gdi_capturer_win.h"
#include "crv-agent/media/media_platform.h"

namespace crv::media {
namespace {

template <typename T>
capture::CaptureResult<std::unique_ptr<capture::Capturer>> as_capturer(
    capture::CaptureResult<std::unique_ptr<T>> made) {
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<capture::Capturer>(std::move(*made));
}

class WindowsCapturerFactory final : public CapturerFactory {
 public:
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> duplication(
      std::optional<std::uint32_t> index) override {
    return as_capturer(capture::dxgi_capturer_new(index));
  }
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) override {
    return as_capturer(capture::gdi_capturer_new(index));
  }
};

}  // namespace

std::unique_ptr<CapturerFactory> platform_capturer_factory() {
  return std::make_unique<WindowsCapturerFactory>();
}

}  // namespace crv::media
