/*
 * Backs desktop duplication with real DXGI and Direct3D 11 objects. dxgi_capturer_new picks an
 * output from enumerate_outputs, creates a device on that output's adapter and duplicates the
 * output. It hands device, context and duplication to a DxgiDuplication inside a DxgiCapturer.
 * DxgiDuplication holds the acquired frame's resource from acquire until release_frame. It copies
 * images through a staging texture reused while the size holds and maps failed HRESULTs to
 * CaptureErrors. note_rotation warns once per process about a rotated output.
 */
#include "capture/dxgi_capturer_win.h"

#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "capture/capture_error_win.h"
#include "capture/dxgi_outputs_win.h"

namespace crv::capture {
namespace {

using Microsoft::WRL::ComPtr;

class DxgiDuplication final : public DesktopDuplication {
 public:
  DxgiDuplication(ComPtr<ID3D11Device> device, ComPtr<ID3D11DeviceContext> context,
                  ComPtr<IDXGIOutputDuplication> duplication)
      : device_(std::move(device)),
        context_(std::move(context)),
        duplication_(std::move(duplication)) {}

  CaptureResult<std::optional<DuplicationFrameInfo>> acquire(std::uint32_t timeout_ms) override {
    DXGI_OUTDUPL_FRAME_INFO frame{};
    // Drops any resource left from an earlier frame, so has_desktop_image reflects only what this
    // acquire returns.
    resource_.Reset();
    const HRESULT hr = duplication_->AcquireNextFrame(timeout_ms, &frame, &resource_);
    // The time-out is checked before FAILED, which is also true for it, so it becomes no frame
    // rather than an error.
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) return std::nullopt;
    if (hr == DXGI_ERROR_ACCESS_LOST) return std::unexpected(CaptureError::access_lost());
    if (FAILED(hr)) return std::unexpected(os_error("AcquireNextFrame", hr));
    DuplicationFrameInfo info;
    info.last_present_time = frame.LastPresentTime.QuadPart;
    info.last_mouse_update_time = frame.LastMouseUpdateTime.QuadPart;
    info.pointer_x = frame.PointerPosition.Position.x;
    info.pointer_y = frame.PointerPosition.Position.y;
    info.pointer_visible = frame.PointerPosition.Visible != FALSE;
    info.pointer_shape_buffer_size = frame.PointerShapeBufferSize;
    info.has_desktop_image = resource_ != nullptr;
    return info;
  }

  std::expected<ShapeRead, std::string> read_pointer_shape(
      std::vector<std::uint8_t>& buffer) override {
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
    UINT required = 0;
    const HRESULT hr = duplication_->GetFramePointerShape(static_cast<UINT>(buffer.size()),
                                                          buffer.data(), &required, &shape);
    // Only the description without a step, since DxgiCapturer logs it under its own message.
    if (FAILED(hr)) return std::unexpected(windows_error_description(hr));
    return ShapeRead{
        {shape.Type, shape.Width, shape.Height, shape.Pitch, shape.HotSpot.x, shape.HotSpot.y},
        required};
  }

  CaptureResult<DuplicationImage> copy_image() override {
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = resource_.As(&texture);
    // A success that yields no texture counts as a failure, so texture is non-null past this
    // point.
    if (SUCCEEDED(hr) && !texture) hr = E_NOINTERFACE;
    if (FAILED(hr)) return std::unexpected(os_error("ID3D11Texture2D cast", hr));
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (auto staging = staging_for(desc.Width, desc.Height); !staging) {
      return std::unexpected(std::move(staging.error()));
    }
    // The staging texture has the source's width and height, as CopyResource requires.
    context_->CopyResource(staging_.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
      return std::unexpected(os_error("Map(staging)", hr));
    }
    DuplicationImage image;
    image.width = desc.Width;
    image.height = desc.Height;
    // Mapped rows may be padded to RowPitch; copying width * 4 bytes per row packs them, so 1366
    // pixels wide gives 5464 bytes per row whatever the pitch.
    const std::size_t row = std::size_t{desc.Width} * 4;
    image.data.resize(row * desc.Height);
    const auto* source = static_cast<const std::uint8_t*>(mapped.pData);
    for (UINT y = 0; y < desc.Height; ++y) {
      std::memcpy(&image.data[y * row], source + std::size_t{y} * mapped.RowPitch, row);
    }
    context_->Unmap(staging_.Get(), 0);
    return image;
  }

  CaptureResult<void> release_frame() override {
    const HRESULT hr = duplication_->ReleaseFrame();
    // The resource is dropped whatever ReleaseFrame returned, so no part of this frame is held
    // after the call.
    resource_.Reset();
    if (FAILED(hr)) return std::unexpected(os_error("ReleaseFrame", hr));
    return {};
  }

 private:
  // The CPU-readable copy target, kept while the output keeps its size.
  CaptureResult<void> staging_for(UINT width, UINT height) {
    // Reuses the texture while width and height are unchanged; any other size makes a new one.
    if (staging_ && staging_width_ == width && staging_height_ == height) return {};
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.SampleDesc.Quality = 0;
    // Staging usage with CPU read access and no bind flags is what the later Map with
    // D3D11_MAP_READ needs.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> texture;
    if (const HRESULT hr = device_->CreateTexture2D(&desc, nullptr, &texture); FAILED(hr)) {
      return std::unexpected(os_error("CreateTexture2D(staging)", hr));
    }
    if (!texture) return std::unexpected(CaptureError::os("no staging texture"));
    // The size is recorded only after creation succeeded, so a failure keeps the old texture and
    // its size in agreement.
    staging_ = std::move(texture);
    staging_width_ = width;
    staging_height_ = height;
    return {};
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<IDXGIResource> resource_;  // of the acquired frame, until it is released
  ComPtr<ID3D11Texture2D> staging_;
  UINT staging_width_ = 0;
  UINT staging_height_ = 0;
};

// A rotated output delivers its image unrotated while its rectangle is rotated, so the picture
// and the pointer positions no longer agree in shape. Said once per process: the image is sent
// as the system gives it.
void note_rotation(IDXGIOutputDuplication* duplication, const MonitorInfo& info) {
  // Shared by every capturer in the process; exchange lets exactly one call get past it and log,
  // even across threads.
  static std::atomic<bool> noted{false};
  DXGI_OUTDUPL_DESC desc{};
  duplication->GetDesc(&desc);
  if (desc.Rotation == DXGI_MODE_ROTATION_UNSPECIFIED ||
      desc.Rotation == DXGI_MODE_ROTATION_IDENTITY || noted.exchange(true)) {
    return;
  }
  log::warn(kDxgiTarget, "rotated output is captured unrotated",
            {{"monitor", info.name}, {"rotation", static_cast<std::uint32_t>(desc.Rotation)}});
}

}  // namespace

CaptureResult<std::unique_ptr<DxgiCapturer>> dxgi_capturer_new(std::optional<std::uint32_t> index) {
  auto records = enumerate_outputs();
  if (!records) return std::unexpected(std::move(records.error()));
  OutputRecord* chosen = nullptr;
  // The first output that monitor_matches accepts is taken.
  for (OutputRecord& r : *records) {
    if (monitor_matches(r.info, index)) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) return std::unexpected(CaptureError::monitor_not_found());

  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  // The device is made on the adapter that owns the chosen output, with D3D_DRIVER_TYPE_UNKNOWN as
  // an explicit adapter requires.
  HRESULT hr = D3D11CreateDevice(chosen->adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                 &device, nullptr, &context);
  if (FAILED(hr)) return std::unexpected(setup_error("D3D11CreateDevice", hr));
  if (!device) return std::unexpected(CaptureError::os("no D3D11 device"));
  if (!context) return std::unexpected(CaptureError::os("no D3D11 context"));

  ComPtr<IDXGIOutputDuplication> duplication;
  hr = chosen->output->DuplicateOutput(device.Get(), &duplication);
  // Lost access keeps its own kind here too, so the owner can tell it from other setup failures.
  if (hr == DXGI_ERROR_ACCESS_LOST) return std::unexpected(CaptureError::access_lost());
  // A success that yields no object becomes E_POINTER and goes through the same error path.
  if (SUCCEEDED(hr) && !duplication) hr = E_POINTER;
  if (FAILED(hr)) return std::unexpected(setup_error("DuplicateOutput", hr));

  MonitorInfo info = std::move(chosen->info);
  records->clear();  // the capturer keeps neither adapter nor output
  log::info(kDxgiTarget, "desktop duplication started",
            {{"monitor", info.name}, {"rect", to_debug_string(info.rect)}});
  // Runs after the start is logged; it only warns and never stops creation.
  note_rotation(duplication.Get(), info);
  return std::make_unique<DxgiCapturer>(
      std::move(info), std::make_unique<DxgiDuplication>(std::move(device), std::move(context),
                                                         std::move(duplication)));
}

}  // namespace crv::capture
