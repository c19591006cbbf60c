#include "capture/dxgi_outputs_win.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "capture/capture_error_win.h"
#include "capture/monitor_list.h"
#include "capture/output_enumeration.h"

namespace crv::capture {
namespace {

using Microsoft::WRL::ComPtr;

class DxgiSource {
 public:
  using Record = OutputRecord;

  explicit DxgiSource(ComPtr<IDXGIFactory1> factory) : factory_(std::move(factory)) {}

  CaptureResult<std::optional<ComPtr<IDXGIAdapter1>>> adapter(std::uint32_t n) {
    ComPtr<IDXGIAdapter1> adapter;
    const HRESULT hr = factory_->EnumAdapters1(n, &adapter);
    if (hr == DXGI_ERROR_NOT_FOUND) return std::nullopt;
    if (FAILED(hr)) return std::unexpected(os_error("EnumAdapters1", hr));
    if (!adapter) return std::unexpected(os_error("EnumAdapters1", E_POINTER));
    return adapter;
  }

  CaptureResult<std::optional<ComPtr<IDXGIOutput>>> output(ComPtr<IDXGIAdapter1>& adapter,
                                                           std::uint32_t n) {
    ComPtr<IDXGIOutput> output;
    const HRESULT hr = adapter->EnumOutputs(n, &output);
    if (hr == DXGI_ERROR_NOT_FOUND) return std::nullopt;
    if (FAILED(hr)) return std::unexpected(os_error("EnumOutputs", hr));
    if (!output) return std::unexpected(os_error("EnumOutputs", E_POINTER));
    return output;
  }

  CaptureResult<OutputDesc> describe(ComPtr<IDXGIOutput>& output) {
    DXGI_OUTPUT_DESC desc{};
    const HRESULT hr = output->GetDesc(&desc);
    if (FAILED(hr)) return std::unexpected(os_error("IDXGIOutput::GetDesc", hr));
    OutputDesc out;
    static_assert(sizeof desc.DeviceName / sizeof desc.DeviceName[0] == out.device_name.size());
    std::copy(std::begin(desc.DeviceName), std::end(desc.DeviceName), out.device_name.begin());
    out.left = desc.DesktopCoordinates.left;
    out.top = desc.DesktopCoordinates.top;
    out.right = desc.DesktopCoordinates.right;
    out.bottom = desc.DesktopCoordinates.bottom;
    out.attached_to_desktop = desc.AttachedToDesktop != FALSE;
    return out;
  }

  CaptureResult<OutputRecord> record(ComPtr<IDXGIAdapter1>& adapter, ComPtr<IDXGIOutput>& output,
                                     MonitorInfo info) {
    ComPtr<IDXGIOutput1> output1;
    HRESULT hr = output.As(&output1);
    if (SUCCEEDED(hr) && !output1) hr = E_NOINTERFACE;
    if (FAILED(hr)) return std::unexpected(os_error("IDXGIOutput1 cast", hr));
    return OutputRecord{std::move(info), adapter, std::move(output1)};
  }

 private:
  ComPtr<IDXGIFactory1> factory_;
};

}  // namespace

CaptureResult<std::vector<OutputRecord>> enumerate_outputs() {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr =
      CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.GetAddressOf()));
  if (SUCCEEDED(hr) && !factory) hr = E_POINTER;
  if (FAILED(hr)) return std::unexpected(os_error("CreateDXGIFactory1", hr));
  DxgiSource source(std::move(factory));
  return enumerate_outputs_from(source);
}

CaptureResult<std::vector<MonitorInfo>> list_monitors() {
  auto records = enumerate_outputs();
  if (!records) return std::unexpected(std::move(records.error()));
  std::vector<MonitorInfo> monitors;
  monitors.reserve(records->size());
  for (auto& r : *records) monitors.push_back(std::move(r.info));
  return monitors;
}

}  // namespace crv::capture
