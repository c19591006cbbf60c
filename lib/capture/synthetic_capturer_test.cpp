#include "capture/synthetic_capturer.h"

#include <gtest/gtest.h>

namespace crv::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fake time: sleeping moves it forward and nothing else does.
struct FakeTime {
  Clock::time_point now{std::chrono::hours(1)};
  SyntheticClock clock() {
    return {[this] { return now; }, [this](Clock::time_point t) { now = std::max(now, t); }};
  }
};

const MonitorInfo kScreen{"SYNTHETIC", {0, 0, 160, 90}, 0, true};

TEST(SyntheticCapturer, FramesAreDueByPeriodAndTimeoutsReturnNoImage) {
  FakeTime time;
  const Clock::time_point start = time.now;
  SyntheticCapturer capturer(kScreen, 40ms, time.clock());

  // Frame 0 is due at creation: no waiting.
  auto first = capturer.capture(1ms);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(time.now, start);
  EXPECT_EQ((*first)->timestamp, 0ns);
  EXPECT_EQ(capturer.last_frame_number(), 0u);

  struct Step {
    std::chrono::nanoseconds timeout;
    std::optional<std::uint64_t> frame;   // nullopt: no image
    std::chrono::nanoseconds time_after;  // since creation
  };
  const Step steps[] = {
      {15ms, std::nullopt, 15ms},                     // the whole time-out passes
      {0ms, std::nullopt, 15ms},                      // a zero time-out does not wait
      {-5ms, std::nullopt, 15ms}, {100ms, 1u, 40ms},  // returns as soon as frame 1 is due
      {40ms, 2u, 80ms},                               // due exactly at the end of the time-out
  };
  for (const auto& s : steps) {
    auto result = capturer.capture(s.timeout);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->has_value(), s.frame.has_value()) << s.timeout.count();
    if (s.frame) {
      EXPECT_EQ(capturer.last_frame_number(), *s.frame);
      EXPECT_EQ((*result)->timestamp, s.time_after);
    }
    EXPECT_EQ(time.now - start, s.time_after);
  }

  // A caller that fell behind gets the newest due frame at once, skipping the rest.
  time.now = start + 250ms;
  auto late = capturer.capture(1ms);
  ASSERT_TRUE(late.has_value() && late->has_value());
  EXPECT_EQ(capturer.last_frame_number(), 6u);
  EXPECT_EQ(time.now, start + 250ms);
}

TEST(SyntheticCapturer, ImagesDependOnlyOnTheFrameNumber) {
  FakeTime a_time, b_time;
  SyntheticCapturer a(kScreen, 10ms, a_time.clock());
  SyntheticCapturer b(kScreen, 10ms, b_time.clock());
  b_time.now += 30ms;  // b starts at frame 3

  auto a0 = a.capture(0ms);
  auto b3 = b.capture(0ms);
  ASSERT_TRUE(a0 && *a0 && b3 && *b3);
  EXPECT_EQ((*a0)->width, 160u);
  EXPECT_EQ((*a0)->height, 90u);
  EXPECT_EQ((*a0)->stride, 640u);
  EXPECT_EQ((*a0)->data, synthetic_image(160, 90, 0));
  EXPECT_EQ((*b3)->data, synthetic_image(160, 90, 3));
  EXPECT_NE(synthetic_image(160, 90, 0), synthetic_image(160, 90, 1));
  // Drawn over an earlier image in a reused buffer, every pixel is that frame's own.
  std::vector<std::uint8_t> reused = synthetic_image(160, 90, 7);
  draw_synthetic_image(reused, 160, 90, 3);
  EXPECT_EQ(reused, synthetic_image(160, 90, 3));

  a_time.now += 30ms;
  auto a3 = a.capture(0ms);
  ASSERT_TRUE(a3 && *a3);
  EXPECT_EQ((*a3)->data, (*b3)->data);
  EXPECT_EQ(a.cursor().x, b.cursor().x);
  EXPECT_EQ(a.cursor().y, b.cursor().y);
}

TEST(SyntheticCapturer, CursorSerialRisesOncePerChangingCall) {
  FakeTime time;
  SyntheticCapturer capturer(kScreen, 10ms, time.clock());
  EXPECT_EQ(capturer.cursor().serial, 0u);
  EXPECT_FALSE(capturer.cursor().visible);

  ASSERT_TRUE(capturer.capture(0ms));
  const CursorState first = capturer.cursor();
  EXPECT_EQ(first.serial, 1u);  // position, visibility and shape changed: one step
  EXPECT_TRUE(first.visible);
  ASSERT_NE(first.shape, nullptr);
  EXPECT_EQ(first.shape->rgba.size(), std::size_t{first.shape->width} * first.shape->height * 4);

  ASSERT_TRUE(capturer.capture(5ms));  // no image, no change
  EXPECT_EQ(capturer.cursor().serial, 1u);

  ASSERT_TRUE(capturer.capture(10ms));  // frame 1: the pointer moved with the square
  EXPECT_EQ(capturer.cursor().serial, 2u);
  EXPECT_NE(capturer.cursor().x, first.x);
  EXPECT_EQ(capturer.cursor().shape, first.shape);  // shared, not rebuilt
}

TEST(SyntheticCapturer, TinyScreensStillRender) {
  for (const auto& [w, h] : {std::pair{1u, 1u}, {2u, 100u}, {100u, 2u}, {0u, 0u}}) {
    FakeTime time;
    SyntheticCapturer capturer({"S", {0, 0, w, h}, 0, true}, 10ms, time.clock());
    for (int i = 0; i < 3; ++i, time.now += 10ms) {
      auto frame = capturer.capture(0ms);
      ASSERT_TRUE(frame && *frame);
      EXPECT_EQ((*frame)->data.size(), std::size_t{w} * h * 4);
    }
  }
}

}  // namespace
}  // namespace crv::capture
