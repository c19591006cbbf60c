#include "encode/video_encoder.h"

namespace crv::encode {

void mark_constrained_baseline(std::span<std::uint8_t> unit) {
  constexpr std::uint8_t kSps = 7;
  constexpr std::uint8_t kBaseline = 66;
  constexpr std::uint8_t kConstraintSet1 = 0x40;
  constexpr std::uint8_t kConstraintSet2 = 0x20;
  // Start codes cannot occur inside a NAL unit (emulation prevention), so a plain scan finds
  // every header. The constraint byte is fixed-length and never zero here, so changing it
  // neither moves a later field nor makes an emulation byte necessary.
  for (std::size_t i = 0; i + 5 < unit.size(); ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    const std::size_t header = i + 3;
    if ((unit[header] & 0x1F) == kSps && unit[header + 1] == kBaseline &&
        (unit[header + 2] & kConstraintSet1) != 0) {
      unit[header + 2] |= kConstraintSet2;
    }
    i = header;
  }
}

}  // namespace crv::encode
