/*
 * Tests the openh264 encoder by splitting its output into Annex B NAL units and checking their
 * types and headers: which sizes are accepted or refused, where IDR units appear, restarting on a
 * bitrate change, frame skipping, and recovery after failed calls. Helpers build encoders at 30
 * fps, encode while expecting a unit, and check the SPS, PPS, IDR layout a decoder needs to start.
 * Each test makes its own encoder, so no state passes between tests.
 */
#include "encode/openh264_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode/video_encoder_test_support.h"

namespace crv::encode {
namespace {

using namespace std::chrono_literals;
using testing::annexb_nal_units;
using testing::screen_frame;

// H.264 nal_unit_type values, the low five bits of each NAL header: IDR slice, sequence parameter
// set, picture parameter set, non-IDR slice.
constexpr std::uint8_t kIdrSlice = 5;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;
constexpr std::uint8_t kSlice = 1;

std::unique_ptr<OpenH264Encoder> make_encoder(std::uint32_t kbps = 4000) {
  auto encoder = openh264_encoder_new(30.0f, kbps);
  EXPECT_TRUE(encoder) << encoder.error().text();
  return std::move(*encoder);
}

// Encodes and expects a unit; returns it.
EncodedFrame encode_unit(VideoEncoder& encoder, const capture::Frame& frame, bool force = false) {
  auto unit = encoder.encode(frame, force);
  EXPECT_TRUE(unit) << unit.error().text();
  EXPECT_TRUE(unit && *unit) << "no unit for a " << frame.width << "x" << frame.height << " frame";
  // On an error or a skipped frame an empty EncodedFrame is returned, so later checks in the
  // caller fail instead of the test stopping.
  return unit && *unit ? std::move(**unit) : EncodedFrame{};
}

std::vector<std::uint8_t> nal_types(const EncodedFrame& unit) {
  std::vector<std::uint8_t> types;
  for (const auto& nal : annexb_nal_units(unit.data)) types.push_back(nal.type);
  return types;
}

// An IDR access unit that a decoder can start from: SPS (constrained baseline, 42 E0), PPS, then
// IDR slices, all in Annex B form.
void expect_stream_start(const EncodedFrame& unit) {
  EXPECT_TRUE(unit.keyframe);
  ASSERT_GE(unit.data.size(), 8u);
  // The stream opens with the four-byte Annex B start code.
  EXPECT_EQ((std::vector<std::uint8_t>(unit.data.begin(), unit.data.begin() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 1}));
  const auto nals = annexb_nal_units(unit.data);
  ASSERT_GE(nals.size(), 3u);
  EXPECT_EQ(nals[0].type, kSps);
  ASSERT_GE(nals[0].bytes.size(), 4u);
  // bytes[0] is the NAL header, so bytes[1] is profile_idc (0x42 = 66, Baseline) and bytes[2]
  // holds the constraint flags; 0xE0 sets constraint_set0, 1 and 2.
  EXPECT_EQ(nals[0].bytes[1], 0x42) << "profile_idc";
  EXPECT_EQ(nals[0].bytes[2], 0xE0) << "constraint flags";
  EXPECT_EQ(nals[1].type, kPps);
  for (std::size_t i = 2; i < nals.size(); ++i) EXPECT_EQ(nals[i].type, kIdrSlice);
}

TEST(OpenH264Encoder, EncodesTheSizesItAccepts) {
  struct Case {
    std::uint32_t width, height;
  };
  // Odd sizes are cropped: 1921x1081 encodes at 1920x1080 and 17x17 at 16x16, a single macroblock.
  for (const Case c :
       {Case{3840, 2160}, Case{2160, 3840}, Case{1921, 1081}, Case{1280, 720}, Case{17, 17}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto encoder = make_encoder();
    const auto unit = encode_unit(*encoder, screen_frame(c.width, c.height, 0, 2500ms));
    expect_stream_start(unit);
    EXPECT_EQ(unit.timestamp, 2500ms);
  }
}

TEST(OpenH264Encoder, RefusesPicturesBeyondTheLibraryLimitOnEveryCall) {
  const std::string limit =
      "os error: openh264: Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";
  auto encoder = make_encoder();
  // Running at the largest size first: the odd 3841 must not slip through as its even 3840.
  encode_unit(*encoder, screen_frame(3840, 2160, 0));
  struct Case {
    std::uint32_t width, height;
  };
  // 2200x2200 has its long side within 3840 but its short side above 2160; 4096x64 fails on the
  // long side.
  for (const Case c : {Case{3841, 2160}, Case{3840, 2161}, Case{2200, 2200}, Case{4096, 64}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Each size is tried twice, so a refusal must not leave any state that would let the second
    // call through.
    for (int call = 0; call < 2; ++call) {
      auto result = encoder->encode(screen_frame(c.width, c.height, 0), false);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), limit);
      EXPECT_EQ(result.error().kind(), capture::CaptureError::Kind::Os);
    }
  }
  // Smaller frames work again afterwards.
  encode_unit(*encoder, screen_frame(1280, 720, 1));
}

TEST(OpenH264Encoder, KeyframesOnlyWhereTheStreamNeedsOne) {
  // Generous enough that rate control never skips a frame here.
  auto encoder = make_encoder(50'000);
  struct Step {
    std::uint32_t width, height;
    bool force;
    bool keyframe;
    const char* why;
  };
  const Step steps[] = {
      {1921, 1081, false, true, "first frame"},
      {1920, 1080, false, false, "same even size: no re-initialisation"},
      {1920, 1080, false, false, "steady state"},
      {1920, 1080, true, true, "forced"},
      {1920, 1080, false, false, "after the forced one"},
      {1280, 720, false, true, "size change"},
      {1280, 720, false, false, "steady state at the new size"},
  };
  std::uint32_t step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    const auto unit = encode_unit(*encoder, screen_frame(s.width, s.height, ++step), s.force);
    EXPECT_EQ(unit.keyframe, s.keyframe);
    const auto types = nal_types(unit);
    ASSERT_FALSE(types.empty());
    if (s.keyframe) {
      expect_stream_start(unit);
    } else {
      // Frames that are not keyframes carry only non-IDR slices, with no parameter sets.
      for (auto t : types) EXPECT_EQ(t, kSlice);
    }
  }
}

TEST(OpenH264Encoder, BitrateChangeRestartsTheStreamOnlyForANewValue) {
  auto encoder = make_encoder(4000);
  encode_unit(*encoder, screen_frame(640, 360, 0));

  // Setting the current value again must keep the instance, so the next frame is not a keyframe.
  ASSERT_TRUE(encoder->set_bitrate(4000));
  EXPECT_FALSE(encode_unit(*encoder, screen_frame(640, 360, 1)).keyframe);

  ASSERT_TRUE(encoder->set_bitrate(1500));
  const auto restarted = encode_unit(*encoder, screen_frame(640, 360, 2));
  expect_stream_start(restarted);
  EXPECT_FALSE(encode_unit(*encoder, screen_frame(640, 360, 3)).keyframe);
}

TEST(OpenH264Encoder, RateControlSkipsFramesWithoutAnError) {
  // Noise at a starved bitrate: the rate control must drop some frames.
  auto encoder = make_encoder(10);
  // A fixed seed makes the noise repeatable; random bytes leave little to predict, so at 10 kbit/s
  // frames exceed the budget. A skipped frame shows up as success holding an empty optional.
  std::mt19937 rng(7);
  int skipped = 0;
  for (int i = 0; i < 20; ++i) {
    auto frame = screen_frame(320, 240, 0);
    for (auto& byte : frame.data) byte = static_cast<std::uint8_t>(rng());
    auto unit = encoder->encode(frame, false);
    ASSERT_TRUE(unit) << unit.error().text();
    if (!*unit) ++skipped;
  }
  EXPECT_GT(skipped, 0);
}

TEST(OpenH264Encoder, BitrateBeyondTheLibraryRangeFailsEveryInitialisation) {
  // 2,147,484 kbit/s is the first value above 2^31 - 1 bit/s.
  auto encoder = make_encoder(2'147'484);
  for (int call = 0; call < 2; ++call) {
    auto unit = encoder->encode(screen_frame(64, 64, 0), false);
    ASSERT_FALSE(unit);
    EXPECT_TRUE(unit.error().text().starts_with("os error: openh264: ")) << unit.error().text();
  }
  ASSERT_TRUE(encoder->set_bitrate(8000));
  expect_stream_start(encode_unit(*encoder, screen_frame(64, 64, 0)));
}

TEST(OpenH264Encoder, FailedFramesLeaveTheEncoderUsable) {
  auto short_data = screen_frame(64, 64, 0);
  // Half the pixel bytes are missing, so conversion to I420 must fail before the library is
  // called.
  short_data.data.resize(short_data.data.size() / 2);
  struct Case {
    const char* name;
    capture::Frame frame;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"data shorter than the frame's size", short_data, "os error: I420 conversion: "},
      {"smaller than one macroblock", screen_frame(16, 8, 0), "os error: openh264: EncodeFrame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = make_encoder();
    auto unit = encoder->encode(c.frame, false);
    ASSERT_FALSE(unit);
    EXPECT_TRUE(unit.error().text().starts_with(c.error_prefix)) << unit.error().text();
    // Each case uses a fresh encoder; a failed first call must not count as having started the
    // stream, so the next good frame still has to be a full IDR start.
    expect_stream_start(encode_unit(*encoder, screen_frame(64, 64, 1)));
  }
}

}  // namespace
}  // namespace crv::encode
