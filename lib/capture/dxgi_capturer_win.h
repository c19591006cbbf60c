// The desktop-duplication back end on DXGI 1.2 and a Direct3D 11 device. Windows only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/dxgi_capturer.h"

namespace crv::capture {

// Duplicates the output with `index`, or the primary output. Fails with the enumeration's
// error, Os("monitor not found"), the device's or the duplication's failure (AccessLost when
// the system refuses duplication for now, e.g. on the secure desktop; Unsupported when it has
// no duplication at all).
CaptureResult<std::unique_ptr<DxgiCapturer>> dxgi_capturer_new(std::optional<std::uint32_t> index);

}  // namespace crv::capture
