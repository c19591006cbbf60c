#include "capture/monitor_list.h"
#include "capture/synthetic_capturer.h"
#include "capture/x11_capturer.h"

namespace crv::capture {

CaptureResult<std::vector<MonitorInfo>> list_monitors() {
  if (auto display = x11_display_from_environment()) return x11_list_monitors(*display);
  return std::vector<MonitorInfo>{synthetic_monitor()};
}

}  // namespace crv::capture
