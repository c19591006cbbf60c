// A capture back end: grabs the image and pointer of one monitor.
//
// A capturer is created, used and destroyed on one thread (the media worker's); it never crosses
// threads. Copies of its MonitorInfo and CursorState may; the PointerShape inside is shared.
#pragma once

#include <chrono>
#include <optional>

#include "capture/capture_error.h"
#include "capture/cursor.h"
#include "capture/frame.h"
#include "capture/monitor.h"

namespace crv::capture {

class Capturer {
 public:
  Capturer() = default;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;
  virtual ~Capturer() = default;

  // The captured output; fixed for the capturer's life.
  [[nodiscard]] virtual const MonitorInfo& info() const = 0;

  // A new image, no image (the time-out passed without a change; back ends that copy on every
  // call never answer this), or an error. The time-out is a budget: each back end states how it
  // spends it.
  virtual CaptureResult<std::optional<Frame>> capture(std::chrono::nanoseconds timeout) = 0;

  // The pointer as of the last capture call.
  [[nodiscard]] virtual const CursorState& cursor() const = 0;
};

}  // namespace crv::capture
