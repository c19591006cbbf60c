/*
 * Tests DxgiCapturer against ScriptedDuplication, which plays one Step per acquire and records
 * each call as a string. Each test can therefore check both the capture result and the exact order
 * of acquire, shape, copy and release calls. Fixture wires a capturer for a 4 by 2 monitor to a
 * fresh script. presented and pointer_only build frames with a changed image or a moved pointer,
 * and DebugLog collects the capturer's debug log lines.
 */
#include "capture/dxgi_capturer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/log.h"

namespace crv::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One scripted duplication frame: what acquire answers and how the calls on it go.
struct Step {
  // With these defaults a bare step is a time-out; if the other calls were made, the copy would
  // yield a one-pixel image and the shape read would fail with "unset".
  CaptureResult<std::optional<DuplicationFrameInfo>> acquired = std::nullopt;
  std::expected<DesktopDuplication::ShapeRead, std::string> shape = std::unexpected("unset");
  std::vector<std::uint8_t> shape_bytes;
  CaptureResult<DuplicationImage> image = DuplicationImage{{1, 2, 3, 4}, 1, 1};
  CaptureResult<void> released = {};
};

// A duplication that plays Steps and records the calls made on it.
class ScriptedDuplication final : public DesktopDuplication {
 public:
  explicit ScriptedDuplication(std::vector<std::string>& calls) : calls_(calls) {}
  void add(Step step) { steps_.push_back(std::move(step)); }

  CaptureResult<std::optional<DuplicationFrameInfo>> acquire(std::uint32_t timeout_ms) override {
    calls_.push_back("acquire " + std::to_string(timeout_ms));
    // Each acquire consumes one step, so a test adds one step per capture call; the consumed step
    // stays current_ for the shape, copy and release calls until the next acquire.
    current_ = std::move(steps_.front());
    steps_.pop_front();
    return current_.acquired;
  }
  std::expected<ShapeRead, std::string> read_pointer_shape(
      std::vector<std::uint8_t>& buffer) override {
    calls_.push_back("shape " + std::to_string(buffer.size()));
    // Fills as much of the offered buffer as both lengths allow; the recorded "shape N" is the
    // buffer length the capturer offered, not the bytes copied.
    std::copy_n(current_.shape_bytes.begin(), std::min(buffer.size(), current_.shape_bytes.size()),
                buffer.begin());
    return current_.shape;
  }
  CaptureResult<DuplicationImage> copy_image() override {
    calls_.push_back("copy");
    return current_.image;
  }
  CaptureResult<void> release_frame() override {
    calls_.push_back("release");
    return current_.released;
  }

 private:
  std::vector<std::string>& calls_;
  std::deque<Step> steps_;
  Step current_;
};

struct Fixture {
  std::vector<std::string> calls;
  // Points at the duplication the capturer owns, so it stays usable exactly as long as the
  // capturer.
  ScriptedDuplication* duplication;
  DxgiCapturer capturer;

  // Delegating lets the raw pointer be taken before the unique_ptr is moved into the capturer.
  Fixture() : Fixture(std::make_unique<ScriptedDuplication>(calls)) {}
  explicit Fixture(std::unique_ptr<ScriptedDuplication> d)
      : duplication(d.get()),
        capturer(MonitorInfo{"\\\\.\\DISPLAY1", {0, 0, 4, 2}, 0, true}, std::move(d)) {}
};

// A frame with a new desktop image and no pointer update.
DuplicationFrameInfo presented() {
  DuplicationFrameInfo f;
  f.last_present_time = 1;
  f.has_desktop_image = true;
  return f;
}

// A frame that moves the visible pointer while its image is unchanged (last_present_time 0), so
// only a capturer that has delivered nothing copies it.
DuplicationFrameInfo pointer_only(std::int32_t x, std::int32_t y) {
  DuplicationFrameInfo f;
  f.last_mouse_update_time = 1;
  f.pointer_x = x;
  f.pointer_y = y;
  f.pointer_visible = true;
  f.has_desktop_image = true;
  return f;
}

const CaptureError kLost = CaptureError::access_lost();
const CaptureError kFailed = CaptureError::os("AcquireNextFrame: Unspecified error (0x80004005)");
const CaptureError kNotReleased =
    CaptureError::os("ReleaseFrame: The application made a call that is invalid. (0x887A0001)");

TEST(DxgiCapturer, AcquireOutcomesAndTheirTimeOuts) {
  struct Case {
    std::chrono::nanoseconds timeout;
    CaptureResult<std::optional<DuplicationFrameInfo>> acquired;
    std::vector<std::string> calls;
    std::optional<CaptureError> error;
  };
  // 1500us truncates to 1 ms and 0ns to 0; a time-out or an acquire error ends the call without a
  // release, since nothing was acquired.
  const Case cases[] = {
      {1500us, std::nullopt, {"acquire 1"}, {}},
      {0ns, std::nullopt, {"acquire 0"}, {}},
      {40ms, std::unexpected(kLost), {"acquire 40"}, kLost},
      {40ms, std::unexpected(kFailed), {"acquire 40"}, kFailed},
      {2s, presented(), {"acquire 2000", "copy", "release"}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.duplication->add({.acquired = c.acquired});
    auto result = f.capturer.capture(c.timeout);
    EXPECT_EQ(f.calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value());
    }
  }
}

TEST(DxgiCapturer, FirstImageEvenWhenOnlyThePointerMovedThenPointerOnlyUpdates) {
  Fixture f;
  f.duplication->add({.acquired = pointer_only(5, 6)});
  f.duplication->add({.acquired = pointer_only(-2, 9)});
  f.duplication->add({.acquired = pointer_only(-2, 9)});

  auto first = f.capturer.capture(10ms);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ((*first)->stride, 4u);
  // The move and the first image arrive in one call, taking the serial from 0 to 1.
  EXPECT_EQ(f.capturer.cursor().serial, 1u);

  auto second = f.capturer.capture(10ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(f.capturer.cursor().serial, 2u);
  EXPECT_EQ(f.capturer.cursor().x, -2);  // as reported, no offset
  EXPECT_EQ(f.capturer.cursor().y, 9);

  EXPECT_TRUE(f.capturer.capture(10ms).has_value());
  // Reporting the same position again is not a change, so the serial stays.
  EXPECT_EQ(f.capturer.cursor().serial, 2u);  // nothing changed
  // Only the first call copies; the later pointer-only frames are still released.
  EXPECT_THAT(f.calls, ElementsAre("acquire 10", "copy", "release", "acquire 10", "release",
                                   "acquire 10", "release"));
}

TEST(DxgiCapturer, AFrameThatIsNotReleasedLosesItsImage) {
  Fixture f;
  f.duplication->add({.acquired = presented(), .released = std::unexpected(kNotReleased)});
  DuplicationFrameInfo no_change;
  no_change.has_desktop_image = true;
  f.duplication->add({.acquired = no_change});

  auto failed = f.capturer.capture(10ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), kNotReleased);
  // Nothing was delivered yet, so an unchanged desktop is still copied.
  auto next = f.capturer.capture(10ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->has_value());
}

TEST(DxgiCapturer, CopyErrorsAreReturnedAfterTheRelease) {
  const CaptureError map_failed = CaptureError::os("Map(staging): Unspecified error (0x80004005)");
  struct Case {
    CaptureResult<void> released;
    CaptureError error;
  };
  // Either way the copy error waits for the release; a failed release then replaces it with its
  // own error.
  for (const Case& c : {Case{{}, map_failed}, Case{std::unexpected(kNotReleased), kNotReleased}}) {
    Fixture f;
    f.duplication->add(
        {.acquired = presented(), .image = std::unexpected(map_failed), .released = c.released});
    auto result = f.capturer.capture(10ms);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The frame is released even though the copy failed.
    EXPECT_THAT(f.calls, ElementsAre("acquire 10", "copy", "release"));
  }
}

TEST(DxgiCapturer, WithoutADesktopImageThereIsNoFrame) {
  Fixture f;
  DuplicationFrameInfo info = presented();
  // A present time without a desktop resource copies nothing.
  info.has_desktop_image = false;
  f.duplication->add({.acquired = info});
  auto result = f.capturer.capture(10ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());
  EXPECT_THAT(f.calls, ElementsAre("acquire 10", "release"));
}

// Routes crv_capture debug lines into lines while it lives and puts the previous subscriber back
// when destroyed.
class DebugLog {
 public:
  DebugLog() {
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse("crv_capture=debug");
    subscriber->sink = std::make_unique<Sink>(lines);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~DebugLog() { log::swap_for_testing(previous_); }
  std::vector<std::string> lines;

 private:
  struct Sink final : log::Sink {
    explicit Sink(std::vector<std::string>& l) : lines(l) {}
    void write(std::string_view line) override {
      // Drops the time stamp before the first space and the trailing line breaks, so tests compare
      // only level, target, message and fields.
      line = line.substr(line.find(' ') + 1);  // after the time
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines.emplace_back(line);
    }
    std::vector<std::string>& lines;
  };
  std::shared_ptr<log::Subscriber> previous_;
};

TEST(DxgiCapturer, PointerShapeRaisesTheSerialOncePerCallAndOnlyWhenNew) {
  const std::vector<std::uint8_t> red = {0, 0, 255, 255};  // one BGRA pixel
  // A 1 by 1 image with a 4-byte pitch and its hot spot at 0,0, in the field order the Windows
  // duplication fills; required_size 4 covers its one pixel.
  const DesktopDuplication::ShapeRead colour{{2, 1, 1, 4, 0, 0}, 4};
  auto with_shape = [&](DuplicationFrameInfo info, std::uint32_t buffer_size,
                        std::expected<DesktopDuplication::ShapeRead, std::string> read) {
    info.pointer_shape_buffer_size = buffer_size;
    return Step{.acquired = info, .shape = std::move(read), .shape_bytes = red};
  };
  DebugLog log;
  Fixture f;
  f.duplication->add(with_shape(pointer_only(1, 1), 8, colour));      // move and shape: +1
  f.duplication->add(with_shape(DuplicationFrameInfo{}, 4, colour));  // same shape again
  f.duplication->add(
      with_shape(pointer_only(2, 2), 4, std::unexpected("Unspecified error (0x80004005)")));
  f.duplication->add(
      with_shape(DuplicationFrameInfo{}, 4, DesktopDuplication::ShapeRead{{2, 1, 1, 4, 0, 0}, 2}));

  ASSERT_TRUE(f.capturer.capture(1ms).has_value());
  EXPECT_EQ(f.capturer.cursor().serial, 1u);
  ASSERT_NE(f.capturer.cursor().shape, nullptr);
  // The BGRA input 0,0,255,255 comes out as RGBA 255,0,0,255, with blue and red swapped.
  EXPECT_EQ(f.capturer.cursor().shape->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255}));
  const auto shape = f.capturer.cursor().shape;

  ASSERT_TRUE(f.capturer.capture(1ms).has_value());
  EXPECT_EQ(f.capturer.cursor().serial, 1u);

  ASSERT_TRUE(f.capturer.capture(1ms).has_value());  // a failed read: the move still counts
  EXPECT_EQ(f.capturer.cursor().serial, 2u);
  EXPECT_EQ(f.capturer.cursor().shape, shape);

  ASSERT_TRUE(f.capturer.capture(1ms).has_value());  // fewer bytes than the shape needs
  EXPECT_EQ(f.capturer.cursor().serial, 2u);
  EXPECT_EQ(f.capturer.cursor().shape, shape);

  // The first read is offered 8 bytes, the size that frame reported, although the shape needs only
  // 4; the buffer is resized for each frame.
  EXPECT_THAT(f.calls, ElementsAre("acquire 1", "shape 8", "copy", "release", "acquire 1",
                                   "shape 4", "release", "acquire 1", "shape 4", "release",
                                   "acquire 1", "shape 4", "release"));
  // Only the failed read is logged; the too-short shape is dropped without a debug line.
  EXPECT_THAT(log.lines, ElementsAre("DEBUG crv_capture::dxgi: GetFramePointerShape failed "
                                     "error=\"Unspecified error (0x80004005)\""));
}

}  // namespace
}  // namespace crv::capture
