#include <gtest/gtest.h>

#include "base/xvfb_test_support.h"
#include "input/input_worker.h"

// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "input/pointer_keep_out.h"
#include "ipc/protected_regions.h"

namespace crv::input {
namespace {

using crv::testing::Xvfb;

// Runs the worker as a session would, with the platform's sink (XTest, since DISPLAY names the
// test server), until it has handled the events.
void run_worker(capture::MonitorRect monitor, std::vector<InputEvent> events) {
  auto started = start_input_worker(monitor);
  ASSERT_TRUE(started) << started.error().chain();
  InputWorker worker = std::move(*started);
  for (auto& e : events) worker.events.send(std::move(e));
  // The worker handles what is queued, then ends.
  worker.events.close();
  worker.thread.join();
}

class XTestInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    old_display_ =
        std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    display_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
    if (old_display_) {
      setenv("DISPLAY", old_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // A focused window that reports key presses.
  Window focused_window() {
    const Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display_, w, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, w);
    XEvent e;
    do XNextEvent(display_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    return w;
  }

  // The keysyms of the key presses that have arrived.
  std::vector<KeySym> pressed_keysyms() {
    XSync(display_, False);
    std::vector<KeySym> syms;
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type == KeyPress) syms.push_back(XLookupKeysym(&e.xkey, 0));
    }
    return syms;
  }

  Xvfb xvfb_;
  std::optional<std::string> old_display_;
  Display* display_ = nullptr;
};

TEST_F(XTestInjection, PointerLandsOnTheMappedPixel) {
  struct Case {
    capture::MonitorRect monitor;
    std::uint32_t x, y;
  };
  const Case cases[] = {
      {{0, 0, 1280, 720}, 0, 0},
      {{0, 0, 1280, 720}, 65535, 65535},
      {{0, 0, 1280, 720}, 32768, 10000},
      {{0, 0, 1280, 720}, 1, 65534},
      // A monitor that is part of the screen: its own pixels.
      {{640, 360, 640, 360}, 0, 0},
      {{640, 360, 640, 360}, 20000, 50000},
      {{640, 360, 640, 360}, 99999, 99999},
  };
  for (const Case& c : cases) {
    run_worker(c.monitor, {PointerMove{c.x, c.y}});
    const Pixel p = monitor_pixel(c.monitor, c.x, c.y);
    EXPECT_EQ(pointer(), (std::pair<int, int>(p.x, p.y))) << c.x << "," << c.y;
  }
}

TEST_F(XTestInjection, KeysReachTheFocusedWindow) {
  focused_window();
  run_worker({0, 0, 1280, 720}, {Key{0x1E, false, true}, Key{0x1E, false, false},  // a
                                 Key{0x48, true, true}, Key{0x48, true, false},    // Up (extended)
                                 Key{0x02, false, true}, Key{0x02, false, false}});  // 1
  EXPECT_EQ(pressed_keysyms(), (std::vector<KeySym>{XK_a, XK_Up, XK_1}));
}

TEST_F(XTestInjection, TextIsTypedAsCharacters) {
  focused_window();
  run_worker({0, 0, 1280, 720}, {TextInput{"b\xC3\xA9"}});
  EXPECT_EQ(pressed_keysyms(), (std::vector<KeySym>{XK_b, XK_eacute}));
}

// Each of these characters costs a round trip (the spare key is remapped for it), so a long text
// takes seconds: typing it stops between two characters once control is taken away. (The presses
// are counted: read afterwards, they all show the spare key's last symbol.)
TEST_F(XTestInjection, ALongTextStopsBetweenCharactersOnceControlGoes) {
  focused_window();
  std::string greek;
  for (char32_t c = U'\u03B1'; c <= U'\u03C9'; ++c) {
    greek += static_cast<char>(0xC0 | (c >> 6));
    greek += static_cast<char>(0x80 | (c & 0x3F));
  }
  // Asked as the worker starts and before the text, then before each character: withdrawn at
  // the fifth character.
  int asked = 0;
  auto started = start_input_worker({0, 0, 1280, 720}, [&asked] {
    const bool permitted = ++asked <= 6;
    return InputControl{permitted, permitted ? 0u : 1u};
  });
  ASSERT_TRUE(started) << started.error().chain();
  started->events.send(TextInput{greek});
  started->events.close();
  started->thread.join();
  EXPECT_EQ(pressed_keysyms().size(), 4u);
}

TEST_F(XTestInjection, HeldKeysAreReleasedWhenTheWorkerEnds) {
  run_worker({0, 0, 1280, 720},
             {Scroll{-240, 120}, PointerButton{3, true, 0, 0}, PointerButton{3, false, 0, 0},
              Key{0x2A, false, true}, PointerButton{0, true, 100, 100}});
  char keys[32];
  XQueryKeymap(display_, keys);
  const int shift = 0x2A + 8;
  EXPECT_EQ(keys[shift / 8] & (1 << (shift % 8)), 0);
  Window root, child;
  int x, y, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
  EXPECT_EQ(mask & (Button1Mask | ShiftMask), 0u);
}

// The shell's window has the focus when it (or the browser it started) owns the focused
// window: the viewer's keys must not reach it, and what it holds is let go.
TEST_F(XTestInjection, KeysAreHeldBackWhileTheReceiversWindowHasTheFocus) {
  // A child of this process stands for the shell's browser.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  constexpr std::uint64_t kShellConnection = 9'000'001;
  auto store = ipc::ProtectedRegions::instance();
  store.set_client_protected_regions(kShellConnection, {}, static_cast<std::uint32_t>(getpid()));
  for (const pid_t owner : {getpid(), child}) {
    const Window w = focused_window();
    const long pid = owner;
    XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XSync(display_, False);
    run_worker({0, 0, 1280, 720},
               {Key{0x1E, false, true}, Key{0x1E, false, false}, TextInput{"b"}});
    EXPECT_TRUE(pressed_keysyms().empty()) << "window of process " << owner;
    XDestroyWindow(display_, w);
  }
  store.set_client_protected_regions(kShellConnection, {});
  focused_window();
  run_worker({0, 0, 1280, 720}, {Key{0x1E, false, true}, Key{0x1E, false, false}});
  EXPECT_EQ(pressed_keysyms(), (std::vector<KeySym>{XK_a})) << "the shell has gone";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace crv::input
