// The injection state of one input worker: builds the records for each kind of input, hands
// them to the sink in one call per operation, and keeps the keys and mouse buttons it holds
// down so that they can all be released when the worker ends.
//
// Owned and used by the input worker thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/monitor.h"
#include "input/input_record.h"

namespace crv::input {

// Success, or the message text of the failure.
using InjectResult = std::expected<void, std::string>;

// Two keyboard records (Unicode unit down, then up) for every UTF-16 unit of the text; a
// character outside the basic plane gives its surrogate pair. Invalid UTF-8 (including encoded
// surrogates) is typed as U+FFFD, one per maximal invalid sequence.
std::vector<InputRecord> text_to_unicode_inputs(std::string_view utf8);

// The absolute move record for normalised (x, y) over `monitor`: the pixel it maps to,
// expressed as the smallest absolute coordinate over the virtual screen that the system maps
// back onto that pixel.
MouseRecord absolute_move_record(const VirtualScreen& screen, const capture::MonitorRect& monitor,
                                 std::uint32_t x, std::uint32_t y);

class InputInjector {
 public:
  // A held key: (scan code, extended).
  using HeldKey = std::pair<std::uint16_t, bool>;

  explicit InputInjector(std::unique_ptr<InputSink> sink);

  InjectResult move_pointer_absolute(const capture::MonitorRect& monitor, std::uint32_t x,
                                     std::uint32_t y);
  // A press or release where the pointer is; `button` as in PointerButton.
  InjectResult button(std::uint8_t button, bool down);
  // Vertical first; (0, 0) injects nothing.
  InjectResult scroll(std::int32_t dx, std::int32_t dy);
  // A release of a key that is not held is still injected.
  InjectResult key(std::uint16_t scancode, bool extended, bool down);
  // Leaves the held keys alone. Typing stops between two characters once `stop` says so, where
  // the sink types one at a time; what was left out is no failure.
  InjectResult text(std::string_view utf8, const std::function<bool()>& stop = {});
  // Releases every held key, then every held button, in one call, and empties both sets, logged
  // with its count unless `quiet`. Nothing to release: nothing is injected or logged.
  InjectResult release_held_input(bool quiet = false);

  // As the sink reports them.
  [[nodiscard]] std::vector<std::uint32_t> foreground_processes() const {
    return sink_->foreground_processes();
  }

  [[nodiscard]] const std::set<HeldKey>& held_keys() const { return held_keys_; }
  [[nodiscard]] const std::set<std::uint8_t>& held_buttons() const { return held_buttons_; }

 private:
  InjectResult inject(std::span<const InputRecord> records);
  static InjectResult injected(std::uint32_t sent, std::size_t expected);

  std::unique_ptr<InputSink> sink_;
  // Ordered sets: a fixed release order makes the release list reproducible.
  std::set<HeldKey> held_keys_;
  std::set<std::uint8_t> held_buttons_;
};

}  // namespace crv::input
