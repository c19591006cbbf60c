// The DXGI display outputs behind the monitor list, with the interfaces the desktop-duplication
// back end needs to duplicate one of them. Windows only; any thread; nothing kept between calls.
#pragma once

#include <dxgi1_2.h>
#include <wrl/client.h>

#include <vector>

#include "capture/capture_error.h"
#include "capture/monitor.h"

namespace crv::capture {

struct OutputRecord {
  MonitorInfo info;
  Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;
  Microsoft::WRL::ComPtr<IDXGIOutput1> output;
};

// The attached outputs of every adapter, numbered in order over all adapters, from a new DXGI
// 1.1 factory.
CaptureResult<std::vector<OutputRecord>> enumerate_outputs();

}  // namespace crv::capture
