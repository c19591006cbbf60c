#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "input/x11_input_sink.h"

namespace crv::input {
namespace {

// X pointer buttons.
constexpr unsigned kLeft = 1, kMiddle = 2, kRight = 3, kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6,
                   kWheelRight = 7, kExtra1 = 8, kExtra2 = 9;
// One notch of the system's wheel.
constexpr std::int64_t kWheelDelta = 120;
// A wheel record is turned into at most this many clicks.
constexpr std::int64_t kMaxClicks = 32;
// evdev key codes appear on the X server shifted by 8.
constexpr unsigned kEvdevOffset = 8;

// Scan codes with the E0 prefix and their evdev key codes; plain scan codes 0x01..0x58 equal
// their evdev codes.
struct ExtendedKey {
  std::uint16_t scan;
  unsigned evdev;
};
constexpr ExtendedKey kExtendedKeys[] = {
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x35, 98},   // keypad /
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Windows
    {0x5C, 126},  // right Windows
    {0x5D, 127},  // Menu
};

std::optional<unsigned> evdev_code(std::uint16_t scan, bool extended) {
  if (!extended) {
    if (scan >= 0x01 && scan <= 0x58) return scan;
    return std::nullopt;
  }
  for (const ExtendedKey& k : kExtendedKeys) {
    if (k.scan == scan) return k.evdev;
  }
  return std::nullopt;
}

KeySym keysym_for(char32_t c) {
  switch (c) {
    case U'\r':
    case U'\n':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x01000000 | c;
}

// An absolute coordinate over the virtual screen to its pixel, as the system maps it.
int from_normalised(std::int32_t n, int extent) {
  const std::int64_t pixel = std::int64_t{n} * std::max(extent, 1) / 65536;
  return static_cast<int>(std::clamp<std::int64_t>(pixel, 0, std::max(extent - 1, 0)));
}

// The process that started `pid`, from /proc; none for the first process or when unknown.
std::optional<std::uint32_t> parent_process(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  long parent = 0;
  if (!(rest >> state >> parent) || parent <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(parent);
}

// Which process owns the focused window. A connection of its own through XCB: a window may go
// away between two requests, and XCB hands that error back with the reply instead of ending the
// process as Xlib's default handler does.
class ForegroundQuery {
 public:
  static std::unique_ptr<ForegroundQuery> open(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return nullptr;
    }
    return std::unique_ptr<ForegroundQuery>(new ForegroundQuery(c));
  }
  ForegroundQuery(const ForegroundQuery&) = delete;
  ForegroundQuery& operator=(const ForegroundQuery&) = delete;
  ~ForegroundQuery() { xcb_disconnect(c_); }

  // The owner of the window the window manager calls active, or else of the input focus: the
  // first window up from it that names its process; then that process's parents.
  std::vector<std::uint32_t> processes() {
    xcb_window_t w =
        cardinal(root_, active_atom_, XCB_ATOM_WINDOW).value_or(xcb_window_t{XCB_NONE});
    if (w == XCB_NONE) w = focus();
    std::optional<std::uint32_t> pid;
    for (int depth = 0; depth < 32 && w != XCB_NONE && w != root_ && !pid; ++depth) {
      pid = cardinal(w, pid_atom_, XCB_ATOM_CARDINAL);
      if (!pid) w = parent(w);
    }
    std::vector<std::uint32_t> chain;
    for (int depth = 0; depth < 16 && pid && *pid != 0; ++depth) {
      chain.push_back(*pid);
      pid = parent_process(*pid);
    }
    return chain;
  }

 private:
  explicit ForegroundQuery(xcb_connection_t* c) : c_(c) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    active_atom_ = intern("_NET_ACTIVE_WINDOW");
    pid_atom_ = intern("_NET_WM_PID");
  }

  xcb_atom_t intern(const char* name) {
    const auto cookie = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c_, cookie, nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  // A 32-bit property of one value; none when missing or when the window has gone.
  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_ATOM_NONE) return std::nullopt;
    const auto cookie = xcb_get_property(c_, 0, w, property, type, 0, 1);
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c_, cookie, &error);
    std::free(error);
    std::optional<std::uint32_t> value;
    if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) == 4) {
      value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    }
    std::free(reply);
    return value;
  }

  xcb_window_t focus() {
    xcb_get_input_focus_reply_t* reply =
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
    xcb_window_t w = reply != nullptr ? reply->focus : xcb_window_t{XCB_NONE};
    std::free(reply);
    return w == XCB_INPUT_FOCUS_POINTER_ROOT ? XCB_NONE : w;
  }

  xcb_window_t parent(xcb_window_t w) {
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    const xcb_window_t p = reply != nullptr ? reply->parent : xcb_window_t{XCB_NONE};
    std::free(reply);
    return p;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t active_atom_ = XCB_ATOM_NONE;
  xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
};

class X11InputSink final : public InputSink {
 public:
  X11InputSink(Display* display, std::unique_ptr<ForegroundQuery> foreground)
      : display_(display), foreground_(std::move(foreground)) {
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    unsigned char map[32];
    buttons_ = static_cast<unsigned>(XGetPointerMapping(display_, map, sizeof map));
    find_spare_keycode();
  }
  // The spare key keeps the last character it typed: clients may still be reading the presses
  // it made, and they look the symbol up when they read them.
  ~X11InputSink() override { XCloseDisplay(display_); }

  std::uint32_t send_input(std::span<const InputRecord> records) override {
    return send_text(records, {});
  }

  // A character outside the keymap costs a round trip to remap the spare key: a long text takes
  // seconds, so it asks before each character whether to go on (a character is typed on its
  // key-down record; the key-up only confirms it).
  std::uint32_t send_text(std::span<const InputRecord> records,
                          const std::function<bool()>& stop) override {
    std::uint32_t injected = 0;
    for (const InputRecord& r : records) {
      const auto* key = std::get_if<KeyboardRecord>(&r);
      const bool types = key == nullptr || (key->flags & kKeyUp) == 0;
      if (types && stop && stop()) break;
      const bool ok = std::visit([this](const auto& rec) { return inject(rec); }, r);
      if (ok) ++injected;
    }
    XSync(display_, False);
    return injected;
  }

  VirtualScreen virtual_screen() override {
    const int screen = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
  }

  std::vector<std::uint32_t> foreground_processes() override {
    return foreground_ ? foreground_->processes() : std::vector<std::uint32_t>{};
  }

 private:
  bool inject(const MouseRecord& m) {
    bool ok = true;
    if (m.flags & kMouseMove) {
      if (m.flags & kMouseAbsolute) {
        const VirtualScreen s = virtual_screen();
        ok = XTestFakeMotionEvent(display_, DefaultScreen(display_), from_normalised(m.dx, s.width),
                                  from_normalised(m.dy, s.height), CurrentTime) != 0;
      } else {
        ok = XTestFakeRelativeMotionEvent(display_, m.dx, m.dy, CurrentTime) != 0;
      }
    }
    const auto button = [&](unsigned b, bool down) { ok = ok && click(b, down); };
    const unsigned extra = m.mouse_data == kXButton2 ? kExtra2 : kExtra1;
    if (m.flags & kMouseLeftDown) button(kLeft, true);
    if (m.flags & kMouseLeftUp) button(kLeft, false);
    if (m.flags & kMouseRightDown) button(kRight, true);
    if (m.flags & kMouseRightUp) button(kRight, false);
    if (m.flags & kMouseMiddleDown) button(kMiddle, true);
    if (m.flags & kMouseMiddleUp) button(kMiddle, false);
    if (m.flags & kMouseXDown) button(extra, true);
    if (m.flags & kMouseXUp) button(extra, false);
    if (m.flags & kMouseWheel) wheel(m.mouse_data, kWheelUp, kWheelDown, ok);
    if (m.flags & kMouseHWheel) wheel(m.mouse_data, kWheelRight, kWheelLeft, ok);
    return ok;
  }

  // Positive amounts turn the wheel up (vertical) or right (horizontal), as on the system.
  void wheel(std::int32_t amount, unsigned positive, unsigned negative, bool& ok) {
    const std::int64_t magnitude = std::abs(std::int64_t{amount});
    const std::int64_t clicks =
        std::clamp<std::int64_t>((magnitude + kWheelDelta / 2) / kWheelDelta, 1, kMaxClicks);
    const unsigned b = amount > 0 ? positive : negative;
    for (std::int64_t i = 0; i < clicks && ok; ++i) {
      ok = click(b, true) && click(b, false);
    }
  }

  // The server answers a button it does not have with an error that ends the client.
  bool click(unsigned b, bool down) {
    return b <= buttons_ &&
           XTestFakeButtonEvent(display_, b, down ? True : False, CurrentTime) != 0;
  }

  bool inject(const KeyboardRecord& k) {
    if (k.flags & kKeyUnicode) return unicode(k.scan, (k.flags & kKeyUp) == 0);
    const std::optional<unsigned> code = evdev_code(k.scan, (k.flags & kKeyExtended) != 0);
    if (!code) return false;
    const unsigned keycode = *code + kEvdevOffset;
    if (keycode < static_cast<unsigned>(min_keycode_) ||
        keycode > static_cast<unsigned>(max_keycode_)) {
      return false;
    }
    return XTestFakeKeyEvent(display_, keycode, (k.flags & kKeyUp) ? False : True, CurrentTime) !=
           0;
  }

  // The character is typed (pressed and released) on the unit's key-down record, once a
  // surrogate pair is complete; key-up records only confirm it.
  bool unicode(std::uint16_t unit, bool down) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (down) high_surrogate_ = unit;
      return true;
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_surrogate_) return !down;  // an unpaired low surrogate types nothing
      c = 0x10000 + ((char32_t{*high_surrogate_} - 0xD800) << 10) + (unit - 0xDC00);
    }
    if (!down) {
      high_surrogate_.reset();
      return true;
    }
    return type(keysym_for(c));
  }

  bool type(KeySym sym) {
    KeyCode keycode = XKeysymToKeycode(display_, sym);
    // Only a key that gives the symbol without modifiers can be used as it is.
    if (keycode == 0 || XkbKeycodeToKeysym(display_, keycode, 0, 0) != sym) {
      if (spare_ == 0) return false;
      if (spare_sym_ != sym) remap_spare(sym);
      keycode = spare_;
    }
    return XTestFakeKeyEvent(display_, keycode, True, CurrentTime) != 0 &&
           XTestFakeKeyEvent(display_, keycode, False, CurrentTime) != 0;
  }

  void remap_spare(KeySym sym) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(display_, spare_, 2, syms, 1);
    XSync(display_, False);
    spare_sym_ = sym;
  }

  // The highest key code that has no symbols: free to carry the character being typed.
  void find_spare_keycode() {
    int per_code = 0;
    const int count = max_keycode_ - min_keycode_ + 1;
    KeySym* map =
        XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode_), count, &per_code);
    if (map == nullptr) return;
    for (int code = max_keycode_; code >= min_keycode_; --code) {
      const KeySym* syms = map + static_cast<std::ptrdiff_t>(code - min_keycode_) * per_code;
      if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
        spare_ = static_cast<KeyCode>(code);
        break;
      }
    }
    XFree(map);
  }

  Display* display_;
  std::unique_ptr<ForegroundQuery> foreground_;
  int min_keycode_ = 8;
  int max_keycode_ = 255;
  unsigned buttons_ = 0;
  KeyCode spare_ = 0;
  KeySym spare_sym_ = NoSymbol;
  std::optional<std::uint16_t> high_surrogate_;
};

}  // namespace

Result<std::unique_ptr<InputSink>> x11_input_sink_new(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return fail("cannot open X display " + display);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(d);
    return fail("X display " + display + " has no XTest extension");
  }
  return std::make_unique<X11InputSink>(d, ForegroundQuery::open(display));
}

}  // namespace crv::input
