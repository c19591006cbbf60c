#include "input/input_injector.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/log.h"
#include "input/input_event.h"
#include "input/pointer_keep_out.h"

namespace crv::input {
namespace {

constexpr const char* kInjectorTarget = "crv_input::sendinput";

struct ButtonFlags {
  std::uint32_t press;
  std::uint32_t release;
  std::int32_t mouse_data;
};

constexpr std::array<ButtonFlags, 5> kButtons = {{
    {kMouseLeftDown, kMouseLeftUp, 0},
    {kMouseRightDown, kMouseRightUp, 0},
    {kMouseMiddleDown, kMouseMiddleUp, 0},
    {kMouseXDown, kMouseXUp, kXButton1},
    {kMouseXDown, kMouseXUp, kXButton2},
}};

MouseRecord button_record(std::uint8_t button, bool down) {
  const ButtonFlags& b = kButtons[button];
  return {0, 0, b.mouse_data, down ? b.press : b.release};
}

KeyboardRecord key_record(std::uint16_t scancode, bool extended, bool down) {
  std::uint32_t flags = kKeyScancode;
  if (extended) flags |= kKeyExtended;
  if (!down) flags |= kKeyUp;
  return {0, scancode, flags};
}

// The system turns an absolute coordinate n back into the pixel ⌊n × extent ÷ 65536⌋ of the
// virtual screen. Rounding up here makes that the pixel we mean on every screen up to 65,536
// pixels; a truncated (pixel × 65535 ÷ (extent − 1)) lands one pixel short at some positions,
// which could put the pointer back inside a protected rectangle it was moved out of.
std::int64_t to_virtual(std::int64_t pixel, std::int32_t origin, std::int32_t extent) {
  const std::int64_t offset = pixel - origin;
  if (offset <= 0) return 0;
  const std::int64_t span = std::max<std::int64_t>(extent, 1);
  return std::min<std::int64_t>((offset * 65536 + span - 1) / span, kMaxNormalised);
}

// Decodes one code point at `i` and advances past it. Anything that is not well-formed UTF-8
// (bad lead byte, missing or stray continuation, overlong form, surrogate, above U+10FFFF)
// gives U+FFFD and advances past the maximal invalid prefix.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    ++i;
    return U'\uFFFD';
  }
  ++i;
  for (std::size_t k = 1; k < length; ++k) {
    if (i >= s.size()) return U'\uFFFD';
    const unsigned char c = byte(i);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return U'\uFFFD';
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

void append_unit(std::vector<InputRecord>& out, std::uint16_t unit) {
  out.emplace_back(KeyboardRecord{0, unit, kKeyUnicode});
  out.emplace_back(KeyboardRecord{0, unit, kKeyUnicode | kKeyUp});
}

}  // namespace

std::vector<InputRecord> text_to_unicode_inputs(std::string_view utf8) {
  std::vector<InputRecord> records;
  records.reserve(utf8.size() * 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = next_code_point(utf8, i);
    if (c < 0x10000) {
      append_unit(records, static_cast<std::uint16_t>(c));
    } else {
      append_unit(records, static_cast<std::uint16_t>(((c - 0x10000) >> 10) + 0xD800));
      append_unit(records, static_cast<std::uint16_t>((c & 0x3FF) | 0xDC00));
    }
  }
  return records;
}

MouseRecord absolute_move_record(const VirtualScreen& screen, const capture::MonitorRect& monitor,
                                 std::uint32_t x, std::uint32_t y) {
  const Pixel p = monitor_pixel(monitor, x, y);
  return {static_cast<std::int32_t>(to_virtual(p.x, screen.left, screen.width)),
          static_cast<std::int32_t>(to_virtual(p.y, screen.top, screen.height)), 0,
          kMouseMove | kMouseVirtualDesk | kMouseAbsolute};
}

InputInjector::InputInjector(std::unique_ptr<InputSink> sink) : sink_(std::move(sink)) {}

InjectResult InputInjector::injected(std::uint32_t sent, std::size_t expected) {
  if (sent != expected) {
    return std::unexpected("SendInput injected " + std::to_string(sent) + "/" +
                           std::to_string(expected) + " events");
  }
  return {};
}

InjectResult InputInjector::inject(std::span<const InputRecord> records) {
  if (records.empty()) return {};
  return injected(sink_->send_input(records), records.size());
}

InjectResult InputInjector::move_pointer_absolute(const capture::MonitorRect& monitor,
                                                  std::uint32_t x, std::uint32_t y) {
  const InputRecord record = absolute_move_record(sink_->virtual_screen(), monitor, x, y);
  return inject({&record, 1});
}

InjectResult InputInjector::button(std::uint8_t button, bool down) {
  // The input channel only lets the five known buttons through; anything else would index
  // past the table.
  if (button >= kButtons.size())
    return std::unexpected("unknown mouse button " + std::to_string(button));
  if (down) {
    held_buttons_.insert(button);
  } else {
    held_buttons_.erase(button);
  }
  const InputRecord record = button_record(button, down);
  return inject({&record, 1});
}

InjectResult InputInjector::scroll(std::int32_t dx, std::int32_t dy) {
  std::array<InputRecord, 2> records;
  std::size_t n = 0;
  if (dy != 0) records[n++] = MouseRecord{0, 0, dy, kMouseWheel};
  if (dx != 0) records[n++] = MouseRecord{0, 0, dx, kMouseHWheel};
  return inject({records.data(), n});
}

InjectResult InputInjector::key(std::uint16_t scancode, bool extended, bool down) {
  if (down) {
    held_keys_.insert({scancode, extended});
  } else {
    held_keys_.erase({scancode, extended});
  }
  const InputRecord record = key_record(scancode, extended, down);
  return inject({&record, 1});
}

InjectResult InputInjector::text(std::string_view utf8, const std::function<bool()>& stop) {
  const std::vector<InputRecord> records = text_to_unicode_inputs(utf8);
  if (records.empty()) return {};
  const std::uint32_t sent = sink_->send_text(records, stop);
  if (sent != records.size() && stop && stop()) return {};  // stopped as asked
  return injected(sent, records.size());
}

InjectResult InputInjector::release_held_input(bool quiet) {
  std::vector<InputRecord> records;
  records.reserve(held_keys_.size() + held_buttons_.size());
  for (const auto& [scancode, extended] : held_keys_) {
    records.emplace_back(key_record(scancode, extended, false));
  }
  for (const std::uint8_t button : held_buttons_) {
    records.emplace_back(button_record(button, false));
  }
  held_keys_.clear();
  held_buttons_.clear();
  if (records.empty()) return {};
  if (!quiet) {
    log::info(kInjectorTarget, "releasing held keys/buttons", {{"count", records.size()}});
  }
  return inject(records);
}

}  // namespace crv::input
