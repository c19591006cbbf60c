#include "crv-agent/media/latency.h"

#include <cstring>

namespace crv::media {

std::uint32_t stamp_time_ms(std::chrono::system_clock::time_point when) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

bool draw_latency_stamp(capture::Frame& frame, std::uint32_t stamp_ms) {
  if (frame.width < kStampCell * kStampCells || frame.height < kStampCell) return false;
  if (frame.stride < kStampCell * kStampCells * 4 ||
      frame.data.size() < std::size_t{frame.stride} * kStampCell) {
    return false;
  }
  // Blue, green, red, fourth byte.
  static constexpr std::uint8_t kWhite[4] = {255, 255, 255, 255};
  static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
  std::uint8_t row[kStampCell * kStampCells * 4];
  for (std::uint32_t cell = 0; cell < kStampCells; ++cell) {
    const bool white = cell == 0 || (cell >= 2 && ((stamp_ms >> (33 - cell)) & 1u) != 0);
    const std::uint8_t* pixel = white ? kWhite : kBlack;
    for (std::uint32_t x = 0; x < kStampCell; ++x) {
      std::memcpy(row + (cell * kStampCell + x) * 4, pixel, 4);
    }
  }
  for (std::uint32_t y = 0; y < kStampCell; ++y) {
    std::memcpy(frame.data.data() + std::size_t{y} * frame.stride, row, sizeof row);
  }
  return true;
}

}  // namespace crv::media
