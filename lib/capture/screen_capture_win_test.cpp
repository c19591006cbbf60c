/*
 * Windows tests of the GDI and DXGI capturers. A PaintedWindow with a known pattern is placed 37,
 * 51 pixels from the monitor's corner, and the captured frame must match it pixel for pixel. The
 * tests also check that the GDI capturer reports the pointer relative to the monitor and raises
 * the serial once per move. A fake clock checks that GDI waits out the full time-out on every call
 * after the first. Both back ends must give the same error for a monitor index that does not
 * exist.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "capture/dxgi_capturer_win.h"
#include "capture/gdi_capturer_win.h"
#include "capture/painted_window_win.h"

namespace crv::capture {
namespace {

using namespace std::chrono_literals;
using testing::PaintedWindow;
using testing::pattern_mismatches;

// Captures until the painted pattern shows (the window system may draw it a little later);
// returns the mismatches of the last image.
int capture_pattern(Capturer& capturer, int left, int top) {
  // Starting with every pixel wrong makes the loop run at least once. It stops after 100 attempts
  // of up to 20 ms each, or as soon as a frame matches.
  int wrong = PaintedWindow::kWidth * PaintedWindow::kHeight;
  for (int attempt = 0; attempt < 100 && wrong != 0; ++attempt) {
    // Dispatching pending messages lets WM_PAINT draw the pattern before the screen is read.
    PaintedWindow::pump();
    auto frame = capturer.capture(20ms);
    if (!frame) ADD_FAILURE() << frame.error().text();
    // A failed call is recorded but retried. A call that returns no image is simply retried.
    if (!frame || !*frame) continue;
    EXPECT_EQ((*frame)->width, capturer.info().rect.width);
    EXPECT_EQ((*frame)->height, capturer.info().rect.height);
    EXPECT_EQ((*frame)->stride, (*frame)->width * 4);
    EXPECT_EQ((*frame)->data.size(), std::size_t{(*frame)->stride} * (*frame)->height);
    // left and top are relative to the frame, whose origin is the monitor's top-left corner.
    wrong = pattern_mismatches((*frame)->data, (*frame)->width, left, top);
  }
  return wrong;
}

TEST(GdiCapturer, CopiesAPaintedWindowPixelForPixel) {
  auto capturer = gdi_capturer_new(std::nullopt);
  ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
  const MonitorRect rect = (*capturer)->info().rect;
  ASSERT_TRUE((*capturer)->info().primary);
  // At least 200 pixels leaves room for the 64 x 48 pattern at offset 37, 51.
  ASSERT_GE(rect.width, 200u);
  ASSERT_GE(rect.height, 200u);
  PaintedWindow window(rect.x + 37, rect.y + 51);
  ASSERT_TRUE(window.shown());

  EXPECT_EQ(capture_pattern(**capturer, 37, 51), 0);
}

TEST(GdiCapturer, ReportsThePointerRelativeToTheMonitor) {
  auto capturer = gdi_capturer_new(std::nullopt);
  ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
  const MonitorRect rect = (*capturer)->info().rect;
  ASSERT_TRUE(SetCursorPos(rect.x + 17, rect.y + 23));
  ASSERT_TRUE((*capturer)->capture(0ns).has_value());
  EXPECT_EQ((*capturer)->cursor().x, 17);
  EXPECT_EQ((*capturer)->cursor().y, 23);
  // The test expects GDI to report no pointer image at all.
  EXPECT_EQ((*capturer)->cursor().shape, nullptr);
  const std::uint64_t serial = (*capturer)->cursor().serial;
  // After a one-pixel move, the next capture must raise the serial by exactly one.
  EXPECT_GE(serial, 1u);

  ASSERT_TRUE(SetCursorPos(rect.x + 18, rect.y + 23));
  ASSERT_TRUE((*capturer)->capture(0ns).has_value());
  EXPECT_EQ((*capturer)->cursor().x, 18);
  EXPECT_EQ((*capturer)->cursor().serial, serial + 1);
}

// Time that moves only when the test moves it or the capturer sleeps.
class FakeCaptureClock final : public CaptureClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return now_; }
  // Sleeping advances the fake time at once and records each duration, so the test can compare the
  // whole list of waits.
  void sleep_for(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  void advance(std::chrono::nanoseconds duration) { now_ += duration; }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST(GdiCapturer, EveryCallButTheFirstWaitsItsWholeTimeOut) {
  auto primary = gdi_capturer_new(std::nullopt);
  ASSERT_TRUE(primary.has_value()) << primary.error().text();
  FakeCaptureClock clock;
  // The GDI capturer is built with the primary monitor's info but runs on the fake clock.
  GdiCapturer capturer((*primary)->info(), clock);

  // The caller's time between two calls does not shorten the wait: it waited before, too.
  const struct {
    std::chrono::nanoseconds caller_spent;
    std::vector<std::chrono::nanoseconds> sleeps;  // after the call
    std::chrono::nanoseconds timestamp;            // of its frame, from the capturer's creation
  } calls[] = {
      {5ms, {}, 5ms},
      {25ms, {40ms}, 70ms},
      {60ms, {40ms, 40ms}, 170ms},
  };
  // The list of sleeps accumulates over the calls. The first call at 5 ms returns at once. The
  // second comes at 30 ms and waits 40 ms, giving a timestamp of 70. The third comes at 130 ms and
  // waits another 40 ms, giving 170.
  for (const auto& c : calls) {
    clock.advance(c.caller_spent);
    auto frame = capturer.capture(40ms);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    ASSERT_TRUE(frame->has_value());  // never "no image"
    EXPECT_EQ(clock.sleeps, c.sleeps);
    EXPECT_EQ((*frame)->timestamp, c.timestamp);
  }
}

TEST(ScreenCapture, AnIndexNoOutputHasIsNotFound) {
  auto gdi = gdi_capturer_new(1000);
  ASSERT_FALSE(gdi.has_value());
  // Both back ends must produce the identical error text.
  EXPECT_EQ(gdi.error().text(), "os error: monitor not found");
  auto dxgi = dxgi_capturer_new(1000);
  ASSERT_FALSE(dxgi.has_value());
  EXPECT_EQ(dxgi.error().text(), "os error: monitor not found");
}

TEST(DxgiCapturer, CopiesAPaintedWindowPixelForPixel) {
  auto capturer = dxgi_capturer_new(std::nullopt);
  // Only this exact unsupported error leads to a skip; any other failure still fails the assertion
  // below.
  if (!capturer &&
      capturer.error() == CaptureError::unsupported("DuplicateOutput: not implemented")) {
    GTEST_SKIP() << "Wine: DuplicateOutput returns E_NOTIMPL";
  }
  ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
  const MonitorRect rect = (*capturer)->info().rect;
  PaintedWindow window(rect.x + 37, rect.y + 51);
  ASSERT_TRUE(window.shown());
  EXPECT_EQ(capture_pattern(**capturer, 37, 51), 0);
}

}  // namespace
}  // namespace crv::capture
