// Linux stand-in for the hardware encoder: there is none, so the encoder choice falls back to
// openh264 exactly as on a Windows PC without a hardware H.264 encoder.
#include "encode/mf_encoder.h"

namespace crv::encode {

capture::CaptureResult<HardwareEncoder> mf_encoder_new(std::uint32_t, std::uint32_t, float,
                                                       std::uint32_t) {
  return std::unexpected(capture::CaptureError::unsupported(kNoHardwareEncoder));
}

}  // namespace crv::encode
