/*
 * Checks the timing helpers on fixed cases, and the output buffer floor below, at and above 1 MiB.
 */
#include "encode/mf_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace crv::encode {
namespace {

using namespace std::chrono_literals;

TEST(MfEncoderTiming, FrameRateAndSampleTimesIn100NsUnits) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Rate {
    float fps;
    std::uint32_t frame_rate;
    std::int64_t duration;
  };
  // 0 fps divides to +infinity, which saturates. NaN gives 0 for both values. 2.5 rounds away from
  // zero to 3, and 29.97 rounds to 30, with 10,000,000 / 29.97 truncated to 333,667.
  for (const Rate r :
       {Rate{30.0f, 30, 333'333}, Rate{60.0f, 60, 166'666}, Rate{29.97f, 30, 333'667},
        Rate{2.5f, 3, 4'000'000}, Rate{1.0f, 1, 10'000'000},
        Rate{0.0f, 0, std::numeric_limits<std::int64_t>::max()}, Rate{kNaN, 0, 0}}) {
    SCOPED_TRACE(r.fps);
    EXPECT_EQ(mf_frame_rate(r.fps), r.frame_rate);
    EXPECT_EQ(mf_sample_duration(r.fps), r.duration);
  }
  // 1,500,000,000 ns / 100; below, 199 ns truncates to 1.
  EXPECT_EQ(mf_sample_time(1500ms), 15'000'000);
  EXPECT_EQ(mf_sample_time(199ns), 1);
  EXPECT_EQ(mf_sample_time(0ns), 0);
}

TEST(MfEncoderTiming, OutputBufferIsAtLeastOneMebibyte) {
  EXPECT_EQ(mf_output_buffer_size(0), 1'048'576u);
  EXPECT_EQ(mf_output_buffer_size(1'048'576), 1'048'576u);
  EXPECT_EQ(mf_output_buffer_size(1'048'577), 1'048'577u);
}

}  // namespace
}  // namespace crv::encode
