/*
 * Drives InputInjector through a recording sink and checks the exact records each call hands over,
 * the held key and button sets, and the failure text when the sink reports a short count. Absolute
 * moves are checked two ways: against fixed expected values, and by running the system's own
 * mapping back to the pixel. The UTF-8 to UTF-16 conversion is checked on its own, without a sink.
 */
#include "input/input_injector.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "input/input_test_support.h"
#include "input/pointer_keep_out.h"
#include "input/recording_input_sink.h"

namespace crv::input {
namespace {

using capture::MonitorRect;
using Call = InputRecording::Call;
using testing::key_rec;
using testing::mouse_rec;

// recording_ is declared before injector_, so it already exists when the injector's sink is built
// from it; the test keeps its own handle to read back the calls and to set the reported screen or
// the answer.
class InjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<InputRecording> recording_ = std::make_shared<InputRecording>();
  InputInjector injector_{InputRecording::sink(recording_)};
};

// Each case sets the virtual screen the sink reports and compares the last call with one absolute
// move record.
TEST_F(InjectorTest, AbsoluteMovesAreNormalisedOverTheVirtualScreen) {
  struct Case {
    VirtualScreen screen;
    MonitorRect monitor;
    std::uint32_t x, y;
    std::int32_t dx, dy;
  };
  const VirtualScreen one{0, 0, 1920, 1080};
  // Worked: x 65535 on a 1920-wide screen is pixel 1919, and (1919 × 65536 + 1919) ÷ 1920 rounds
  // down to 65502, which the system maps back to 1919; on the screen starting at −1920, pixel 0
  // lies 1920 from the origin and gives 1920 × 65536 ÷ 3840 = 32768.
  const Case cases[] = {
      {one, {0, 0, 1920, 1080}, 0, 0, 0, 0},
      // Pixel (1919, 1079): the system maps 65502 × 1920 ÷ 65536 back to 1919.
      {one, {0, 0, 1920, 1080}, 65535, 65535, 65502, 65476},
      {one, {0, 0, 1920, 1080}, 99999, 70000, 65502, 65476},
      // Pixel (959, 539).
      {one, {0, 0, 1920, 1080}, 32768, 32768, 32734, 32708},
      // The right one of two monitors side by side.
      {{-1920, 0, 3840, 1080}, {0, 0, 1920, 1080}, 0, 0, 32768, 0},
      {{-1920, 0, 3840, 1080}, {0, 0, 1920, 1080}, 65535, 65535, 65519, 65476},
      {{-1920, 0, 3840, 1080}, {-1920, 0, 1920, 1080}, 0, 65535, 0, 65476},
      // A monitor reaching past the virtual screen is clamped onto it.
      {one, {-100, -100, 2200, 1300}, 0, 65535, 0, 65535},
      // A virtual screen one pixel (or none) wide.
      {{0, 0, 1, 0}, {0, 0, 1920, 1080}, 65535, 0, 65535, 0},
  };
  for (const Case& c : cases) {
    recording_->set_screen(c.screen);
    ASSERT_TRUE(injector_.move_pointer_absolute(c.monitor, c.x, c.y));
    // The last two fields are the same for every case: no mouse data, and the fixed flag set of an
    // absolute move over the virtual desk.
    EXPECT_EQ(recording_->calls().back(), (Call{MouseRecord{c.dx, c.dy, 0, 0xC001}}))
        << c.x << "," << c.y << " on monitor x " << c.monitor.x;
  }
}

// Round trip over many widths: a pixel is turned into a normalised position, then into a record,
// and the system's formula applied to the record's dx must give the same pixel back.
TEST(AbsoluteMoveRecord, TheSystemsMappingGivesBackThePixel) {
  // The system's way back: pixel = left + ⌊n × width ÷ 65536⌋.
  for (const std::int32_t width : {1, 2, 3, 1280, 1919, 1920, 3840, 65536}) {
    // A left edge of −7 makes the offset from the screen's origin matter; widths 1 and 65536 are
    // the smallest and largest screens the rounding is meant for.
    const VirtualScreen screen{-7, 0, width, 1};
    const MonitorRect monitor{-7, 0, static_cast<std::uint32_t>(width), 1};
    // The step 1 + width ÷ 1500 keeps each width to about 1,500 pixels: every pixel up to width
    // 1499, every 44th pixel at 65536.
    for (std::int64_t px = 0; px < width; px += 1 + width / 1500) {
      const std::uint32_t x = normalised_position(monitor, {monitor.x + px, 0}).x;
      const MouseRecord m = absolute_move_record(screen, monitor, x, 0);
      EXPECT_EQ(std::int64_t{m.dx} * width / 65536, px) << "width " << width;
    }
  }
}

TEST_F(InjectorTest, ButtonRecordsAndHeldButtons) {
  struct Case {
    std::uint8_t button;
    std::uint32_t press, release;
    std::int32_t data;
  };
  // The press flags, release flags and mouse data each button index must produce; the two extra
  // buttons share their flags and differ only in data 1 and 2.
  const Case cases[] = {
      {0, 0x0002, 0x0004, 0}, {1, 0x0008, 0x0010, 0}, {2, 0x0020, 0x0040, 0},
      {3, 0x0080, 0x0100, 1}, {4, 0x0080, 0x0100, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(injector_.button(c.button, true));
    EXPECT_EQ(recording_->calls().back(), (Call{mouse_rec(c.data, c.press)}));
    EXPECT_TRUE(injector_.held_buttons().contains(c.button));
    ASSERT_TRUE(injector_.button(c.button, false));
    EXPECT_EQ(recording_->calls().back(), (Call{mouse_rec(c.data, c.release)}));
    EXPECT_FALSE(injector_.held_buttons().contains(c.button));
  }
  // A release of a button that is not held is still sent.
  ASSERT_TRUE(injector_.button(1, false));
  EXPECT_EQ(recording_->calls().back(), (Call{mouse_rec(0, 0x0010)}));
  // Nothing beyond the five buttons reaches the system.
  const std::size_t before = recording_->calls().size();
  // Index 5 is refused before anything is recorded or held.
  EXPECT_FALSE(injector_.button(5, true));
  EXPECT_EQ(recording_->calls().size(), before);
  EXPECT_TRUE(injector_.held_buttons().empty());
}

TEST_F(InjectorTest, ScrollGivesTheVerticalRecordFirst) {
  struct Case {
    std::int32_t dx, dy;
    Call records;
  };
  // The extreme values pass through unchanged, and dy's record still comes first.
  const Case cases[] = {
      {0, -120, {mouse_rec(-120, 0x0800)}},
      {120, 0, {mouse_rec(120, 0x1000)}},
      {5, -7, {mouse_rec(-7, 0x0800), mouse_rec(5, 0x1000)}},
      {INT32_MIN, INT32_MAX, {mouse_rec(INT32_MAX, 0x0800), mouse_rec(INT32_MIN, 0x1000)}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(injector_.scroll(c.dx, c.dy));
    EXPECT_EQ(recording_->calls().back(), c.records) << c.dx << "," << c.dy;
  }
  // (0, 0) injects nothing and succeeds.
  const std::size_t before = recording_->calls().size();
  EXPECT_TRUE(injector_.scroll(0, 0));
  EXPECT_EQ(recording_->calls().size(), before);
}

TEST_F(InjectorTest, KeysByScanCodeAndTheHeldSet) {
  struct Case {
    std::uint16_t scan;
    bool extended, down;
    std::uint32_t flags;
  };
  // Each press is followed by its release, so the held set ends empty; the extended and release
  // cases each add one bit to the flags, as key_record builds them.
  const Case cases[] = {
      {0x1E, false, true, 0x0008},
      {0x1E, false, false, 0x000A},
      {0x48, true, true, 0x0009},
      {0x48, true, false, 0x000B},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(injector_.key(c.scan, c.extended, c.down));
    EXPECT_EQ(recording_->calls().back(), (Call{key_rec(c.scan, c.flags)}));
  }
  EXPECT_TRUE(injector_.held_keys().empty());

  // A repeated press is injected again but held once; the plain and the extended key differ.
  ASSERT_TRUE(injector_.key(0x1D, false, true));
  ASSERT_TRUE(injector_.key(0x1D, false, true));
  ASSERT_TRUE(injector_.key(0x1D, true, true));
  EXPECT_EQ(injector_.held_keys(), (std::set<InputInjector::HeldKey>{{0x1D, false}, {0x1D, true}}));
  // A release of a key never pressed is injected and changes nothing.
  ASSERT_TRUE(injector_.key(0x2A, false, false));
  EXPECT_EQ(recording_->calls().back(), (Call{key_rec(0x2A, 0x000A)}));
  EXPECT_EQ(injector_.held_keys().size(), 2u);
}

TEST(TextToUnicodeInputs, OneOrTwoUnitsPerCharacterAsDownUpPairs) {
  // Turns the records back into UTF-16 units, checking that each pair is a down and then an up of
  // the same unit, with the Unicode flag and, on the up, the key-up flag.
  const auto units = [](std::string_view text) {
    std::vector<std::uint16_t> out;
    const std::vector<InputRecord> records = text_to_unicode_inputs(text);
    for (std::size_t i = 0; i < records.size(); i += 2) {
      const auto& down = std::get<KeyboardRecord>(records[i]);
      const auto& up = std::get<KeyboardRecord>(records[i + 1]);
      EXPECT_EQ(down, (KeyboardRecord{0, down.scan, 0x0004}));
      EXPECT_EQ(up, (KeyboardRecord{0, down.scan, 0x0006}));
      out.push_back(down.scan);
    }
    return out;
  };
  using Units = std::vector<std::uint16_t>;
  // Worked: U+1F600 minus 0x10000 is 0xF600; its top ten bits, 0x3D, plus 0xD800 give 0xD83D, and
  // its low ten bits, 0x200, with 0xDC00 give 0xDE00.
  EXPECT_EQ(units("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (Units{0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00}));
  // U+10FFFF, the largest code point, gives the last surrogate pair.
  EXPECT_EQ(units("\xF4\x8F\xBF\xBF"), (Units{0xDBFF, 0xDFFF}));
  EXPECT_EQ(units(""), Units{});
  // Not UTF-8: one U+FFFD for each maximal invalid sequence.
  EXPECT_EQ(units("\xFF"), (Units{0xFFFD}));
  EXPECT_EQ(units("a\xE2\x82"), (Units{0x61, 0xFFFD}));               // cut short
  // The 82 is accepted, then z fails as a continuation byte and is not consumed, so it is typed
  // after the U+FFFD.
  EXPECT_EQ(units("\xE2\x82z"), (Units{0xFFFD, 0x7A}));               // cut short, then text
  // C0 is never a lead byte and AF is a stray continuation, so each gives its own U+FFFD.
  EXPECT_EQ(units("\xC0\xAF"), (Units{0xFFFD, 0xFFFD}));              // overlong
  // After ED the second byte may be at most 9F; A0 fails, which leaves A0 and BD as stray
  // continuations.
  EXPECT_EQ(units("\xED\xA0\xBD"), (Units{0xFFFD, 0xFFFD, 0xFFFD}));  // an encoded surrogate
  // After F4 the second byte may be at most 8F; 90 fails, and the three remaining bytes are
  // strays.
  EXPECT_EQ(units("\xF4\x90\x80\x80"), (Units{0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));  // > U+10FFFF
  // A sized string_view carries the NUL byte, which is typed as unit 0.
  EXPECT_EQ(units(std::string_view("\0", 1)), (Units{0}));
}

TEST_F(InjectorTest, TextGoesInOneCallAndLeavesHeldKeysAlone) {
  ASSERT_TRUE(injector_.key(0x2A, false, true));
  ASSERT_TRUE(injector_.text("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // Five UTF-16 units, two records each.
  EXPECT_EQ(recording_->calls().back().size(), 10u);
  // 4,097 bytes is one over the TextInput limit; the injector does not cut the text and still
  // sends it in one call.
  const std::string long_text(4097, 'x');
  ASSERT_TRUE(injector_.text(long_text));
  EXPECT_EQ(recording_->calls().back().size(), 2u * 4097);
  const std::size_t before = recording_->calls().size();
  EXPECT_TRUE(injector_.text(""));
  EXPECT_EQ(recording_->calls().size(), before);
  EXPECT_EQ(injector_.held_keys(), (std::set<InputInjector::HeldKey>{{0x2A, false}}));
}

TEST_F(InjectorTest, ReleasesKeysThenButtonsInOneCall) {
  testing::LogCapture logs;
  ASSERT_TRUE(injector_.key(0x2A, false, true));
  ASSERT_TRUE(injector_.key(0x5B, true, true));
  ASSERT_TRUE(injector_.button(0, true));
  ASSERT_TRUE(injector_.button(4, true));
  ASSERT_TRUE(injector_.release_held_input());
  // The keys come first in the set's order (0x2A before 0x5B), then the buttons in index order;
  // button 4's release carries mouse data 2.
  EXPECT_EQ(recording_->calls().back(), (Call{key_rec(0x2A, 0x000A), key_rec(0x5B, 0x000B),
                                              mouse_rec(0, 0x0004), mouse_rec(2, 0x0100)}));
  EXPECT_TRUE(injector_.held_keys().empty());
  EXPECT_TRUE(injector_.held_buttons().empty());

  // Nothing held: nothing injected or logged.
  const std::size_t before = recording_->calls().size();
  ASSERT_TRUE(injector_.release_held_input());
  EXPECT_EQ(recording_->calls().size(), before);
  // Only the first release is logged, with count 4.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "INFO crv_input::sendinput: releasing held keys/buttons count=4"});
}

TEST_F(InjectorTest, AShortCountFailsAndKeepsTheHeldState) {
  // Every call to the sink reports one record fewer than it was given.
  recording_->set_answer(
      [](std::span<const InputRecord> r) { return static_cast<std::uint32_t>(r.size() - 1); });
  EXPECT_EQ(injector_.key(0x2A, false, true).error(), "SendInput injected 0/1 events");
  EXPECT_EQ(injector_.button(2, true).error(), "SendInput injected 0/1 events");
  // No stop function is passed, so a short count is a failure rather than a stop.
  EXPECT_EQ(injector_.text("ab").error(), "SendInput injected 3/4 events");
  EXPECT_EQ(injector_.scroll(1, 1).error(), "SendInput injected 1/2 events");
  // The presses stay recorded as held even though their injection fell short, because the sets
  // change before the sink is called.
  EXPECT_EQ(injector_.held_keys().size(), 1u);
  EXPECT_EQ(injector_.held_buttons().size(), 1u);
  // One key and one button give two records, and so 1/2; both sets are emptied even though the
  // release fell short.
  EXPECT_EQ(injector_.release_held_input().error(), "SendInput injected 1/2 events");
  EXPECT_TRUE(injector_.held_keys().empty());
  EXPECT_TRUE(injector_.held_buttons().empty());
}

}  // namespace
}  // namespace crv::input
