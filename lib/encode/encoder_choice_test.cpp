/*
 * Exercises choose_video_encoder through a fake hardware factory that records its arguments and
 * either fails with a given error or returns an encoder that does nothing. For each preference the
 * tests check whether the factory was asked and with what, then the label, the encoder's type and
 * the fallback warning. A second test runs create_video_encoder on this machine and skips itself
 * when a hardware encoder exists.
 */
#include "encode/encoder_choice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "encode/openh264_encoder.h"
#include "encode/video_encoder_test_support.h"

namespace crv::encode {
namespace {

using capture::CaptureError;

using testing::LogCapture;

// Lets a chosen hardware encoder be told apart from OpenH264Encoder by its type.
class FakeHardwareEncoder final : public VideoEncoder {
 public:
  capture::CaptureResult<std::optional<EncodedFrame>> encode(const capture::Frame&, bool) override {
    return std::nullopt;
  }
  capture::CaptureResult<void> set_bitrate(std::uint32_t) override { return {}; }
};

// calls counts factory invocations; the other fields hold the arguments of the latest call.
struct Requested {
  std::uint32_t width = 0, height = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  int calls = 0;
};

// Each call overwrites *seen and increments calls, so seen must outlive the returned factory; the
// failure is copied into the lambda.
HardwareFactory fake_hardware(std::optional<CaptureError> failure, Requested* seen) {
  return [failure, seen](std::uint32_t w, std::uint32_t h, float fps,
                         std::uint32_t kbps) -> capture::CaptureResult<HardwareEncoder> {
    *seen = {w, h, fps, kbps, seen->calls + 1};
    if (failure) return std::unexpected(*failure);
    return HardwareEncoder{std::make_unique<FakeHardwareEncoder>(), "Fake GPU H.264 Encoder MFT"};
  };
}

// The log quotes the error field, so checks append the expected text wrapped in quotes.
constexpr const char* kFallbackWarning =
    "WARN crv_encode: hardware encoder unavailable; falling back to OpenH264 error=";

TEST(EncoderChoice, FollowsThePreference) {
  const auto none = CaptureError::unsupported(kNoHardwareEncoder);
  const auto rejected =
      CaptureError::os("SetInputType: The data specified is invalid (0xC00D36B4)");
  struct Case {
    const char* name;
    EncoderPreference preference;
    std::optional<CaptureError> hardware_failure;
    bool hardware_asked;
    const char* label;         // nullptr: the choice fails
    const char* error;         // the error when it fails
    const char* warned_error;  // the fallback warning's error field, nullptr: no warning
  };
  const Case cases[] = {
      {"software never asks the hardware", EncoderPreference::Software, std::nullopt, false,
       kSoftwareEncoderLabel, nullptr, nullptr},
      {"auto takes working hardware", EncoderPreference::Auto, std::nullopt, true,
       "Fake GPU H.264 Encoder MFT", nullptr, nullptr},
      {"hardware takes working hardware", EncoderPreference::Hardware, std::nullopt, true,
       "Fake GPU H.264 Encoder MFT", nullptr, nullptr},
      {"auto falls back without hardware", EncoderPreference::Auto, none, true,
       kSoftwareEncoderLabel, nullptr, "unsupported on this platform: no hardware H.264 encoder"},
      {"auto falls back on a rejected configuration", EncoderPreference::Auto, rejected, true,
       kSoftwareEncoderLabel, nullptr,
       "os error: SetInputType: The data specified is invalid (0xC00D36B4)"},
      {"hardware fails without hardware", EncoderPreference::Hardware, none, true, nullptr,
       "unsupported on this platform: no hardware H.264 encoder", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Requested seen;
    LogCapture logs;
    auto chosen = choose_video_encoder(c.preference, 1920, 1080, 30.0f, 8000,
                                       fake_hardware(c.hardware_failure, &seen));
    // The factory is asked once for every preference except Software, with the size, rate and
    // bitrate passed in.
    EXPECT_EQ(seen.calls, c.hardware_asked ? 1 : 0);
    if (c.hardware_asked) {
      EXPECT_EQ(seen.width, 1920u);
      EXPECT_EQ(seen.height, 1080u);
      EXPECT_EQ(seen.fps, 30.0f);
      EXPECT_EQ(seen.kbps, 8000u);
    }
    if (c.label != nullptr) {
      ASSERT_TRUE(chosen) << chosen.error().text();
      EXPECT_EQ(chosen->label, c.label);
      ASSERT_NE(chosen->encoder, nullptr);
      // The encoder must be an OpenH264Encoder exactly when the label is the software one.
      EXPECT_EQ(dynamic_cast<OpenH264Encoder*>(chosen->encoder.get()) != nullptr,
                std::string(c.label) == kSoftwareEncoderLabel);
    } else {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), c.error);
    }
    if (c.warned_error != nullptr) {
      EXPECT_NE(logs.lines().find(std::string(kFallbackWarning) + "\"" + c.warned_error + "\""),
                std::string::npos)
          << logs.lines();
    } else {
      // Cases without a fallback must log no fallback line.
      EXPECT_EQ(logs.lines().find("falling back"), std::string::npos) << logs.lines();
    }
  }
}

// The real choice on this machine. Linux has no hardware encoder, and neither has Wine; on a
// Windows PC with one there is nothing to fall back from.
TEST(EncoderChoice, WithoutHardwareEncoderAutoRunsOpenH264) {
  // A machine with a hardware encoder has nothing to fall back from, so the test skips there.
  if (auto hardware = mf_encoder_new(1280, 720, 30.0f, 4000); hardware) {
    GTEST_SKIP() << "this machine has a hardware H.264 encoder: " << hardware->name;
  }
  const std::string no_hardware = "unsupported on this platform: no hardware H.264 encoder";
  {
    LogCapture logs;
    auto hardware = create_video_encoder(EncoderPreference::Hardware, 1280, 720, 30.0f, 4000);
    ASSERT_FALSE(hardware);
    EXPECT_EQ(hardware.error().text(), no_hardware);
    EXPECT_EQ(hardware.error().kind(), CaptureError::Kind::Unsupported);
  }
  LogCapture logs;
  auto chosen = create_video_encoder(EncoderPreference::Auto, 1280, 720, 30.0f, 4000);
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_EQ(chosen->label, "OpenH264 (software)");
  EXPECT_NE(logs.lines().find(std::string(kFallbackWarning) + "\"" + no_hardware + "\""),
            std::string::npos)
      << logs.lines();
  // Encoding a real frame shows the fallback encoder works; the unit it returns must be a
  // keyframe.
  auto unit = chosen->encoder->encode(testing::screen_frame(1280, 720, 0), true);
  ASSERT_TRUE(unit) << unit.error().text();
  ASSERT_TRUE(*unit);
  EXPECT_TRUE((*unit)->keyframe);
}

}  // namespace
}  // namespace crv::encode
