// Which H.264 encoder a session may use (CORVANE_ENCODER): the hardware encoder with the
// software one as fallback, the hardware encoder only, or the software encoder only.
#pragma once

#include <cstdint>

namespace crv::encode {

enum class EncoderPreference : std::uint8_t { Auto = 0, Hardware = 1, Software = 2 };

}  // namespace crv::encode
