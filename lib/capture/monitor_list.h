// The monitors of this machine, in the order that gives them their index.
//
// Windows: the attached DXGI outputs of every adapter. Linux stand-in: the X screen named by
// DISPLAY as one monitor, or the synthetic screen when there is no usable display.
// Keeps nothing between calls; callable from any thread.
#pragma once

#include <vector>

#include "capture/capture_error.h"
#include "capture/monitor.h"

namespace crv::capture {

CaptureResult<std::vector<MonitorInfo>> list_monitors();

}  // namespace crv::capture
