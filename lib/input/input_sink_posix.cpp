#include <cstdlib>

#include "base/log.h"
#include "capture/synthetic_capturer.h"
#include "input/input_record.h"
#include "input/recording_input_sink.h"
#include "input/x11_input_sink.h"

namespace crv::input {

std::unique_ptr<InputSink> create_input_sink() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    auto sink = x11_input_sink_new(display);
    if (sink) return std::move(*sink);
    log::warn("crv_input::xtest", "XTest injection unavailable", {{"error", sink.error().text()}});
  }
  // Nothing to inject into: the synthetic screen's input goes nowhere. Only the latest calls
  // are kept, so a long session does not grow the recording.
  const capture::MonitorRect screen = capture::synthetic_monitor().rect;
  return InputRecording::sink(std::make_shared<InputRecording>(
      VirtualScreen{screen.x, screen.y, static_cast<std::int32_t>(screen.width),
                    static_cast<std::int32_t>(screen.height)},
      64));
}

}  // namespace crv::input
