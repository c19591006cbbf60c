// The hardware encoder on this machine's own Media Foundation transform. Machines without one
// (Wine has none) skip: there is nothing to drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "encode/mf_encoder.h"
#include "encode/video_encoder_test_frames.h"

namespace crv::encode {
namespace {

using namespace std::chrono_literals;

// Frames until `want` units came out (the transform may lag a few frames behind its input).
std::vector<EncodedFrame> encode_until(VideoEncoder& encoder, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t& step, int want,
                                       bool force_first = false) {
  std::vector<EncodedFrame> units;
  for (int i = 0; i < 60 && static_cast<int>(units.size()) < want; ++i, ++step) {
    auto unit = encoder.encode(testing::screen_frame(width, height, step, step * 33ms),
                               force_first && i == 0);
    EXPECT_TRUE(unit) << unit.error().text();
    if (unit && *unit) units.push_back(std::move(**unit));
  }
  return units;
}

TEST(MfEncoder, EncodesOnTheHardwareEncoder) {
  auto hardware = mf_encoder_new(1920, 1080, 30.0f, 4000);
  if (!hardware &&
      hardware.error().text() == "unsupported on this platform: no hardware H.264 encoder") {
    GTEST_SKIP() << "no hardware H.264 encoder transform on this machine (none under Wine)";
  }
  ASSERT_TRUE(hardware) << hardware.error().text();
  EXPECT_FALSE(hardware->name.empty());
  VideoEncoder& encoder = *hardware->encoder;
  std::uint32_t step = 0;

  // An odd column is cropped away: 1921 x 1080 runs on the 1920 x 1080 encoder.
  auto units = encode_until(encoder, 1921, 1080, step, 5);
  ASSERT_EQ(units.size(), 5u);
  EXPECT_TRUE(units.front().keyframe);
  for (const auto& unit : units) {
    EXPECT_FALSE(testing::annexb_nal_units(unit.data).empty()) << "not Annex B";
  }

  ASSERT_TRUE(encoder.set_bitrate(2500)) << "mean bitrate";
  auto forced = encode_until(encoder, 1920, 1080, step, 3, /*force_first=*/true);
  ASSERT_FALSE(forced.empty());
  EXPECT_TRUE(std::any_of(forced.begin(), forced.end(), [](auto& u) { return u.keyframe; }));

  // A new size rebuilds the encoder and the stream starts again with a keyframe.
  auto rebuilt = encode_until(encoder, 1280, 720, step, 2);
  ASSERT_FALSE(rebuilt.empty());
  EXPECT_TRUE(rebuilt.front().keyframe);
}

}  // namespace
}  // namespace crv::encode
