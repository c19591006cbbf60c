#include "crv-agent/media/latency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::media {
namespace {

capture::Frame grey_frame(std::uint32_t width, std::uint32_t height) {
  capture::Frame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  frame.data.assign(std::size_t{frame.stride} * height, 0x80);
  return frame;
}

// 'W', 'B' or '?' per cell, read from every pixel of the cell.
std::string cells(const capture::Frame& frame) {
  std::string out;
  for (std::uint32_t cell = 0; cell < kStampCells; ++cell) {
    char seen = 0;
    for (std::uint32_t y = 0; y < kStampCell; ++y) {
      for (std::uint32_t x = cell * kStampCell; x < (cell + 1) * kStampCell; ++x) {
        const std::uint8_t* p = &frame.data[y * frame.stride + x * 4];
        char c = '?';
        if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) c = 'W';
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255) c = 'B';
        if (seen == 0) seen = c;
        if (seen != c) seen = '?';
      }
    }
    out += seen;
  }
  return out;
}

TEST(LatencyStampTest, MarkerThenBitsMostSignificantFirst) {
  const struct {
    std::uint32_t stamp;
    std::string cells;
  } cases[] = {
      {0, "WB" + std::string(32, 'B')},
      {1, "WB" + std::string(31, 'B') + "W"},
      {0x80000001, "WBW" + std::string(30, 'B') + "W"},
      {0xFFFFFFFF, "WB" + std::string(32, 'W')},
  };
  for (const auto& c : cases) {
    capture::Frame frame = grey_frame(544, 16);
    ASSERT_TRUE(draw_latency_stamp(frame, c.stamp));
    EXPECT_EQ(cells(frame), c.cells) << c.stamp;
  }
}

TEST(LatencyStampTest, TouchesOnlyTheTopBandOfLargeEnoughFrames) {
  capture::Frame frame = grey_frame(1920, 1080);
  ASSERT_TRUE(draw_latency_stamp(frame, 7));
  EXPECT_EQ(frame.data[16 * frame.stride], 0x80);  // row 16
  EXPECT_EQ(frame.data[544 * 4], 0x80);            // column 544 of row 0
  for (auto [width, height] : {std::pair{543u, 1080u}, std::pair{1920u, 15u}}) {
    capture::Frame small = grey_frame(width, height);
    const auto before = small.data;
    EXPECT_FALSE(draw_latency_stamp(small, 7)) << width << "x" << height;
    EXPECT_EQ(small.data, before);
  }
}

TEST(LatencyStampTest, TimeIsTheLow32BitsOfUnixMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(stamp_time_ms(epoch + 1ms), 1u);
  EXPECT_EQ(stamp_time_ms(epoch + milliseconds(0x1'0000'0005)), 5u);
  EXPECT_EQ(stamp_time_ms(epoch + 1'700'000'000'123ms), 1'700'000'000'123u & 0xFFFFFFFFu);
  EXPECT_EQ(stamp_time_ms(epoch - 1s), 0u);
}

}  // namespace
}  // namespace crv::media
