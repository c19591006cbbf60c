#include <gtest/gtest.h>

#include "base/xvfb_test_support.h"
#include "clipboard/x11_clipboard.h"

// After GoogleTest: Xlib defines macros (None, Bool) that clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard_watcher.h"

namespace crv::clipboard {
namespace {

using namespace std::chrono_literals;

using crv::testing::Xvfb;

// Polls `get` until it yields a value or about five seconds pass.
template <typename F>
auto eventually(F get) -> decltype(get()) {
  auto value = get();
  for (int i = 0; i < 500 && !value; ++i) {
    std::this_thread::sleep_for(10ms);
    value = get();
  }
  return value;
}

// A plain Xlib client asking the CLIPBOARD owner for one target, as other programs do; the
// property's type and bytes, or nullopt when the owner refuses or does not answer in time.
struct Converted {
  Atom type;
  std::vector<unsigned char> bytes;
};
std::optional<Converted> convert(const std::string& display_name, const char* target) {
  Display* d = XOpenDisplay(display_name.c_str());
  if (d == nullptr) return std::nullopt;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(d, "TEST_PROPERTY", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), property,
                    w, CurrentTime);
  XFlush(d);
  std::optional<Converted> out;
  for (int i = 0; i < 500; ++i) {
    XEvent event;
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &event)) {
      if (event.xselection.property != None) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, w, property, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                           &items, &after, &data);
        const std::size_t size = format == 32 ? items * sizeof(long) : items * (format / 8);
        out = Converted{type, std::vector<unsigned char>(data, data + size)};
        if (data != nullptr) XFree(data);
      }
      break;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, 10);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return out;
}

// Two X clients on one display: the watcher's clipboard and "another program".
TEST(X11Clipboard, TextsRoundTripBothWaysThroughTheClipboardSelection) {
  Xvfb server;
  if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  auto other = X11Clipboard::open(server.display());
  ASSERT_TRUE(other.has_value()) << other.error().chain();
  std::shared_ptr<X11Clipboard> ours;
  {
    auto opened = X11Clipboard::open(server.display());
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    ours = std::move(*opened);
  }
  EXPECT_FALSE(ours->read_text().has_value());  // no owner yet

  // The other program copies; our reader gets the text and sees the sequence move.
  const std::uint32_t before = ours->sequence_number();
  ASSERT_TRUE((*other)
                  ->set_text("Gr\xc3\xbc\xc3\x9f"
                             "e \xe2\x9c\x93")
                  .has_value());
  EXPECT_TRUE(eventually([&] { return ours->sequence_number() != before; }));
  EXPECT_EQ(ours->read_text(),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x9c\x93");

  // What we own, another client gets as UTF8_STRING, and TARGETS says so.
  ASSERT_TRUE(ours->set_text("ours \xe2\x9c\x93").has_value());
  auto utf8 = convert(server.display(), "UTF8_STRING");
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(std::string(utf8->bytes.begin(), utf8->bytes.end()), "ours \xe2\x9c\x93");
  auto targets = convert(server.display(), "TARGETS");
  ASSERT_TRUE(targets.has_value());
  EXPECT_EQ(targets->type, XA_ATOM);
  EXPECT_EQ(targets->bytes.size(), 2 * sizeof(long));
  EXPECT_FALSE(convert(server.display(), "image/png").has_value());  // refused

  // Through the watcher: the viewer's text reaches the other program and is not reported back;
  // a copy made there afterwards is reported.
  auto [tx, rx] = async::make_queue<std::string>();
  auto watcher = start_clipboard_watcher(std::move(tx), ours);
  ASSERT_TRUE(watcher.has_value());
  watcher->commands().send({"pasted here"});
  auto pasted = eventually([&]() -> std::optional<std::string> {
    auto text = (*other)->read_text();
    if (text && *text == "pasted here") return *text;
    return std::nullopt;
  });
  EXPECT_TRUE(pasted.has_value());
  ASSERT_TRUE((*other)->set_text("copied there").has_value());
  auto reported = eventually([&] { return rx.try_receive(); });
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(*reported, "copied there");  // the first report: not "pasted here"
}

}  // namespace
}  // namespace crv::clipboard
