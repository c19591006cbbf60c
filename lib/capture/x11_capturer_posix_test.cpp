#include <gtest/gtest.h>

#include "base/xvfb_test_support.h"
#include "capture/x11_capturer.h"

// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "capture/monitor_list.h"
#include "capture/screen_capturer.h"
#include "capture/synthetic_capturer.h"

namespace crv::capture {
namespace {

using namespace std::chrono_literals;

using crv::testing::Xvfb;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class X11CapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    painter_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(painter_, nullptr);
  }
  void TearDown() override {
    if (painter_) XCloseDisplay(painter_);
  }

  // Fills a rectangle of the root window with a 0xRRGGBB colour.
  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    const int screen = DefaultScreen(painter_);
    GC gc = DefaultGC(painter_, screen);
    XSetForeground(painter_, gc, rgb);
    XFillRectangle(painter_, RootWindow(painter_, screen), gc, x, y, w, h);
    XSync(painter_, False);
  }
  void move_pointer(int x, int y) {
    XWarpPointer(painter_, None, RootWindow(painter_, DefaultScreen(painter_)), 0, 0, 0, 0, x, y);
    XSync(painter_, False);
  }

  Xvfb xvfb_;
  Display* painter_ = nullptr;
};

// Blue, green, red of a frame's pixel.
std::array<std::uint8_t, 3> bgr(const Frame& f, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &f.data[y * f.stride + x * 4];
  return {p[0], p[1], p[2]};
}

TEST_F(X11CapturerTest, ListsTheScreenAsOnePrimaryMonitor) {
  auto monitors = x11_list_monitors(xvfb_.display());
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0], (MonitorInfo{xvfb_.display(), {0, 0, 1280, 720}, 0, true}));
}

TEST_F(X11CapturerTest, CapturesWhatWasDrawnThroughEitherPath) {
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "XGetImage");
    auto capturer = x11_capturer_new(xvfb_.display(), std::nullopt, {.use_shm = shm});
    ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
    EXPECT_EQ((*capturer)->uses_shm(), shm);

    fill(100, 50, 40, 30, 0x123456);
    auto frame = (*capturer)->capture(0ms);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    ASSERT_TRUE(frame->has_value());
    const Frame& f = **frame;
    EXPECT_EQ(f.width, 1280u);
    EXPECT_EQ(f.height, 720u);
    EXPECT_EQ(f.stride, 1280u * 4);
    ASSERT_EQ(f.data.size(), std::size_t{1280} * 720 * 4);
    const std::array<std::uint8_t, 3> colour{0x56, 0x34, 0x12};
    EXPECT_EQ(bgr(f, 100, 50), colour);
    EXPECT_EQ(bgr(f, 139, 79), colour);
    EXPECT_NE(bgr(f, 140, 50), colour);
    EXPECT_NE(bgr(f, 100, 80), colour);

    // Every call copies afresh: a reused shared image must not hand back the old content.
    fill(100, 50, 40, 30, 0xA0B0C0);
    auto again = (*capturer)->capture(0ms);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(bgr(**again, 120, 60), (std::array<std::uint8_t, 3>{0xC0, 0xB0, 0xA0}));
    EXPECT_GE((*again)->timestamp, f.timestamp);
  }
}

TEST_F(X11CapturerTest, PointerPositionAndSerial) {
  auto capturer = x11_capturer_new(xvfb_.display(), std::nullopt);
  ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
  move_pointer(300, 200);
  ASSERT_TRUE((*capturer)->capture(0ms).has_value());
  const CursorState& cursor = (*capturer)->cursor();
  EXPECT_EQ(cursor.x, 300);
  EXPECT_EQ(cursor.y, 200);
  EXPECT_TRUE(cursor.visible);
  EXPECT_EQ(cursor.shape, nullptr);
  const std::uint64_t serial = cursor.serial;
  EXPECT_GE(serial, 1u);

  ASSERT_TRUE((*capturer)->capture(0ms).has_value());
  EXPECT_EQ((*capturer)->cursor().serial, serial);  // unchanged pointer

  move_pointer(5, 7);
  ASSERT_TRUE((*capturer)->capture(0ms).has_value());
  EXPECT_EQ((*capturer)->cursor().serial, serial + 1);
  EXPECT_EQ((*capturer)->cursor().x, 5);
}

TEST_F(X11CapturerTest, MissingMonitorOrDisplay) {
  auto by_index = x11_capturer_new(xvfb_.display(), 1);
  ASSERT_FALSE(by_index.has_value());
  EXPECT_EQ(by_index.error().text(), "os error: monitor not found");

  EXPECT_TRUE(x11_capturer_new(xvfb_.display(), 0).has_value());

  auto closed = x11_capturer_new(":65000", std::nullopt);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), CaptureError::Kind::Os);
}

TEST_F(X11CapturerTest, ChooserFollowsDisplay) {
  {
    ScopedEnv env("DISPLAY", xvfb_.display().c_str());
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.has_value());
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ((*monitors)[0].name, xvfb_.display());
    auto capturer = screen_capturer_new(std::nullopt);
    ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
    EXPECT_NE(dynamic_cast<X11Capturer*>(capturer->get()), nullptr);
  }
  // Unset, empty or unreachable: the synthetic screen.
  for (const char* value : {static_cast<const char*>(nullptr), "", ":65000"}) {
    ScopedEnv env("DISPLAY", value);
    auto monitors = list_monitors();
    ASSERT_TRUE(monitors.has_value());
    EXPECT_EQ(*monitors, std::vector<MonitorInfo>{synthetic_monitor()});
    auto capturer = screen_capturer_new(std::nullopt);
    ASSERT_TRUE(capturer.has_value()) << capturer.error().text();
    EXPECT_NE(dynamic_cast<SyntheticCapturer*>(capturer->get()), nullptr);
    auto missing = screen_capturer_new(1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "os error: monitor not found");
  }
}

}  // namespace
}  // namespace crv::capture
