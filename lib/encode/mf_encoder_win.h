// Windows only: the hardware encoder over a given Media Foundation, or over transforms the caller
// already has in place of the system's enumeration. The tests drive the encoder this way, with a
// Media Foundation that failed to load or with a scripted transform.
#pragma once

#include <mftransform.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "encode/mf_encoder.h"
#include "encode/mf_platform_win.h"

namespace crv::encode {

// As mf_encoder_new, with the platform calls of `platform` (mf_encoder_new passes mf_platform()).
// A platform that failed to load fails the set-up with its error, as a failed MFStartup does.
capture::CaptureResult<HardwareEncoder> mf_encoder_from_platform(
    const capture::CaptureResult<MfPlatform>& platform, std::uint32_t width, std::uint32_t height,
    float fps, std::uint32_t kbps);

// As mf_encoder_new, trying the given (name, transform) pairs in order; each transform gains a
// reference that the encoder holds. A later size change rebuilds from the system's encoders.
capture::CaptureResult<HardwareEncoder> mf_encoder_from_transforms(
    const std::vector<std::pair<std::string, IMFTransform*>>& transforms, std::uint32_t width,
    std::uint32_t height, float fps, std::uint32_t kbps);

}  // namespace crv::encode
