#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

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

class X11InputSink final : public InputSink {
 public:
  explicit X11InputSink(Display* display) : display_(display) {
    XDisplayKeycodes(display_, &min_keycode_, &max_keycode_);
    unsigned char map[32];
    buttons_ = static_cast<unsigned>(XGetPointerMapping(display_, map, sizeof map));
    find_spare_keycode();
  }
  // The spare key keeps the last character it typed: clients may still be reading the presses
  // it made, and they look the symbol up when they read them.
  ~X11InputSink() override { XCloseDisplay(display_); }

  std::uint32_t send_input(std::span<const InputRecord> records) override {
    std::uint32_t injected = 0;
    for (const InputRecord& r : records) {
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
  return std::make_unique<X11InputSink>(d);
}

}  // namespace crv::input
