// The Linux stand-in's choice of capture back end: the X11 capturer when DISPLAY names a display
// that opens, else the synthetic screen at 30 frames per second. It agrees with list_monitors,
// so a monitor index from that list selects the same output here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/capturer.h"

namespace crv::capture {

// The monitor by the usual rule (the index, or the primary); Os("monitor not found") otherwise.
CaptureResult<std::unique_ptr<Capturer>> screen_capturer_new(std::optional<std::uint32_t> index);

}  // namespace crv::capture
