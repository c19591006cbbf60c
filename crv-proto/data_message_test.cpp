/*
 * Checks the DataMessage codec against fixed bytes. Golden encodings must come out exactly and
 * decode back to equal values. Further cases cover how repeated and differing bodies combine on
 * decode, the full error text for each kind of malformed input, and how much group nesting each
 * message level accepts. Inputs are built with the shared test byte helpers. check() runs one
 * decode case and compares either the value or the error text that follows the fixed prefix.
 */
#include "crv-proto/data_message.h"

#include <gtest/gtest.h>

#include <optional>

#include "crv-proto/test_bytes.h"

namespace crv::proto {
namespace {

using testing::concat;
using testing::delimited;
using testing::hex;
using testing::nested_groups;
using testing::to_hex;

// seq defaults to 0, which the encoder leaves out, so most golden strings start with the body key.
// RefreshRequest{} is 92 02 00, and with seq 7 it gains a leading 08 07.
DataMessage with(DataBody body, std::uint32_t seq = 0) { return DataMessage{seq, std::move(body)}; }

// The first case shows that a default message, with no seq and no body, encodes to nothing.
TEST(DataMessage, EncodesGoldenBytesAndDecodesThemBack) {
  struct Case {
    DataMessage message;
    const char* bytes;
  };
  // Only scale is non-default, so this monitor encodes as the single fixed32 field 3D 00 00 80 3F,
  // inside a 05-byte element.
  const Monitor scale_only{.scale = 1.0f};
  // Worked trace for PointerButton{3, true, 1, 2}: A2 01 is the key of field 20 and 08 is the body
  // length, then 08 03, 10 01, 18 01 and 20 02 are fields 1 to 4 in turn.
  const Case cases[] = {
      {with(std::monostate{}), ""},
      {with(RefreshRequest{}), "92 02 00"},
      {with(SelectMonitor{0}), "C2 01 00"},
      {with(SelectMonitor{2}), "C2 01 02 08 02"},
      {with(RefreshRequest{}, 7), "08 07 92 02 00"},
      {with(PointerMove{100, 65535}), "52 06 08 64 10 FF FF 03"},
      {with(Scroll{0, -1}), "5A 0B 10 FF FF FF FF FF FF FF FF FF 01"},
      {with(PointerButton{3, true, 1, 2}), "A2 01 08 08 03 10 01 18 01 20 02"},
      {with(Key{0x1d, true, false}), "AA 01 04 08 1D 10 01"},
      {with(TextInput{"\xc3\xa9"}), "B2 01 04 0A 02 C3 A9"},
      {with(ClipboardData{"hi"}), "BA 01 04 0A 02 68 69"},
      {with(MonitorList{{scale_only}, 0}), "CA 01 07 0A 05 3D 00 00 80 3F"},
      {with(MonitorList{{Monitor{.id = 1, .name = "B", .x = -1, .width = 2, .primary = true}}, 1}),
       "CA 01 18 0A 14 08 01 12 01 42 18 FF FF FF FF FF FF FF FF FF 01 28 02 40 01 10 01"},
      {with(CursorShape{~0ull, 1, 1, 0, 0, {1, 2, 3, 4}}),
       "D2 01 15 08 FF FF FF FF FF FF FF FF FF 01 10 01 18 01 32 04 01 02 03 04"},
      {with(CursorPosition{5, 6, true}), "DA 01 06 08 05 10 06 18 01"},
      {with(StreamSettings{30, 0, 0.5f}), "E2 01 07 08 1E 1D 00 00 00 3F"},
      {with(StreamSettings{0, 0, -0.0f}), "E2 01 05 1D 00 00 00 80"},  // -0.0 is not the default
      {with(AudioToggle{true}), "EA 01 02 08 01"},
      {with(Ping{1234}), "F2 01 03 08 D2 09"},
      {with(Ping{-1}), "F2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"},
      {with(Pong{1}), "FA 01 02 08 01"},
      {with(Stats{30, 0, 0, 4}), "82 02 04 08 1E 20 04"},
      {with(SpecialAction{1}), "8A 02 02 08 01"},
  };
  for (const Case& c : cases) {
    const Bytes encoded = encode_data_message(c.message);
    EXPECT_EQ(to_hex(encoded), to_hex(hex(c.bytes)));
    EXPECT_EQ(encoded.capacity(), encoded.size()) << c.bytes;  // allocated once, exactly
    const auto decoded = decode_data_message(encoded);
    // ASSERT stops at the first case that fails to decode, because the next line dereferences the
    // result.
    ASSERT_TRUE(decoded) << c.bytes << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.message) << c.bytes;
  }
}

// message is read only when error is null, and check() dereferences it in that branch, so a
// success case without a message is invalid.
struct DecodeCase {
  const char* name;
  Bytes bytes;
  std::optional<DataMessage> message;  // expected when error is null
  const char* error = nullptr;         // the text after "failed to decode Protobuf message: "
};

// Compares the whole error text, so any change to the path prefix or the wording fails these
// cases.
void check(const DecodeCase& c) {
  const auto r = decode_data_message(c.bytes);
  if (c.error) {
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), std::string("failed to decode Protobuf message: ") + c.error)
        << c.name;
  } else {
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, *c.message) << c.name;
  }
}

// Trace of "replaced body starts fresh": PointerMove x=5, then an empty Key replaces it, then
// PointerMove y=7 starts again from defaults, giving {0, 7} rather than {5, 7}.
TEST(DataMessage, DecodingMergesAndReplacesBodies) {
  const DecodeCase cases[] = {
      {"same body merges", hex("52 02 08 05 52 02 10 07"), with(PointerMove{5, 7})},
      {"other body replaces", hex("52 02 08 05 AA 01 02 10 01"), with(Key{0, true, false})},
      {"replaced body starts fresh", hex("52 02 08 05 AA 01 00 52 02 10 07"),
       with(PointerMove{0, 7})},
      {"monitors are appended, scalars replaced",
       hex("CA 01 06 0A 02 08 01 10 01 CA 01 06 0A 02 08 02 10 02"),
       with(MonitorList{{Monitor{.id = 1}, Monitor{.id = 2}}, 2})},
      {"later seq wins, no body", hex("08 01 08 02"), with(std::monostate{}, 2)},
      {"seq keeps the low 32 bits", hex("08 85 80 80 80 10"), with(std::monostate{}, 5)},
      {"int32 keeps the low 32 bits", hex("8A 02 06 08 82 80 80 80 10"), with(SpecialAction{2})},
      {"negative int32", hex("5A 0B 08 FE FF FF FF FF FF FF FF FF 01"), with(Scroll{-2, 0})},
      {"bool is any non-zero varint", hex("EA 01 02 08 02"), with(AudioToggle{true})},
      {"ten-byte varint ending in 01", hex("F2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"),
       with(Ping{-1})},
      {"unknown top-level fields of every wire type",
       hex("10 01 19 00 00 00 00 00 00 00 00 22 01 AA 2D 00 00 00 00 33 08 01 34 98 02 01 92 02 "
           "00"),
       with(RefreshRequest{})},
      {"unknown fields inside a body", hex("52 07 08 01 18 05 4A 01 00"), with(PointerMove{1, 0})},
      {"unknown fields inside a monitor", hex("CA 01 08 0A 06 08 03 48 01 50 00"),
       with(MonitorList{{Monitor{.id = 3}}, 0})},
      {"content of an empty body is skipped", hex("92 02 02 08 01"), with(RefreshRequest{})},
  };
  for (const DecodeCase& c : cases) check(c);
}

// Error texts carry the path of fields from the innermost outward, such as "Monitor.name:
// MonitorList.monitors: DataMessage.body: ...". Failures among DataMessage's own fields, such as
// tag 0 or wire type 7, carry no prefix.
TEST(DataMessage, DecodeErrorTexts) {
  const DecodeCase cases[] = {
      {"seq as length-delimited",
       hex("0A 00 92 02 00"),
       {},
       "DataMessage.seq: invalid wire type: LengthDelimited (expected Varint)"},
      {"seq cut off", hex("08"), {}, "DataMessage.seq: invalid varint"},
      {"seq with a 10th byte of 02",
       hex("08 FF FF FF FF FF FF FF FF FF 02"),
       {},
       "DataMessage.seq: invalid varint"},
      {"seq of eleven bytes",
       hex("08 FF FF FF FF FF FF FF FF FF 81 00"),
       {},
       "DataMessage.seq: invalid varint"},
      {"body as varint",
       hex("50 01"),
       {},
       "DataMessage.body: invalid wire type: Varint (expected LengthDelimited)"},
      {"bad x in PointerMove",
       hex("52 02 0A 00"),
       {},
       "PointerMove.x: DataMessage.body: invalid wire type: LengthDelimited (expected Varint)"},
      {"body longer than the input", hex("52 05 08 01"), {}, "DataMessage.body: buffer underflow"},
      {"field overruns its body",
       hex("52 01 08 01"),
       {},
       "DataMessage.body: delimited length exceeded"},
      {"string overruns its body",
       hex("B2 01 02 0A 03 61 62 63"),
       {},
       "DataMessage.body: delimited length exceeded"},
      {"text not UTF-8",
       hex("B2 01 04 0A 02 C3 28"),
       {},
       "TextInput.text: DataMessage.body: invalid string value: data is not UTF-8 encoded"},
      {"clipboard not UTF-8",
       hex("BA 01 03 0A 01 FF"),
       {},
       "ClipboardData.text: DataMessage.body: invalid string value: data is not UTF-8 encoded"},
      {"monitor name as varint",
       hex("CA 01 04 0A 02 10 01"),
       {},
       "Monitor.name: MonitorList.monitors: DataMessage.body: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      {"monitors as varint",
       hex("CA 01 02 08 01"),
       {},
       "MonitorList.monitors: DataMessage.body: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"float as varint",
       hex("E2 01 02 18 00"),
       {},
       "StreamSettings.scale: DataMessage.body: invalid wire type: Varint (expected "
       "ThirtyTwoBit)"},
      {"float cut off",
       hex("E2 01 03 1D 00 00"),
       {},
       "StreamSettings.scale: DataMessage.body: buffer underflow"},
      {"rgba longer than the input",
       hex("D2 01 02 32 05"),
       {},
       "CursorShape.rgba: DataMessage.body: buffer underflow"},
      {"uint64 as fixed64",
       hex("D2 01 09 09 00 00 00 00 00 00 00 00"),
       {},
       "CursorShape.id: DataMessage.body: invalid wire type: SixtyFourBit (expected Varint)"},
      {"field number 0", hex("00"), {}, "invalid tag value: 0"},
      {"field number 0 in a body", hex("52 01 00"), {}, "DataMessage.body: invalid tag value: 0"},
      {"wire type 7", hex("0F"), {}, "invalid wire type value: 7"},
      {"wire type 6 in a body",
       hex("52 01 0E"),
       {},
       "DataMessage.body: invalid wire type value: 6"},
      {"key above 32 bits", hex("80 80 80 80 10"), {}, "invalid key value: 4294967296"},
      {"stray end group", hex("14"), {}, "unexpected end group tag"},
      {"end group of another field", hex("13 08 01 1C"), {}, "unexpected end group tag"},
      {"unknown fixed32 cut off", hex("2D 00 00"), {}, "buffer underflow"},
      {"error after a valid body", hex("52 02 08 05 00"), {}, "invalid tag value: 0"},
  };
  for (const DecodeCase& c : cases) check(c);
}

// One depth budget of 100 runs through the whole decode, and each nested message level uses one
// unit. That leaves 99 inside a body and 98 inside a Monitor. The "one more field" cases add a
// field at the deepest point and must hit the limit.
TEST(DataMessage, GroupNestingBudgetPerLevel) {
  const Bytes field = hex("08 01");
  // 100 for DataMessage's own fields, 99 inside a body, 98 inside a Monitor.
  const Bytes in_body = nested_groups(99);
  const Bytes in_monitor = nested_groups(98);
  // The monitor cases wrap the groups in a Monitor element and then in a MonitorList body, so the
  // limit error carries both path prefixes.
  const DecodeCase cases[] = {
      {"top level, 100 deep", nested_groups(100), with(std::monostate{})},
      {"top level, one more field", nested_groups(100, field), {}, "recursion limit reached"},
      {"body, 99 deep", concat(hex("92 02"), delimited(in_body)), with(RefreshRequest{})},
      {"body, one more field",
       concat(hex("92 02"), delimited(nested_groups(99, field))),
       {},
       "DataMessage.body: recursion limit reached"},
      {"monitor, 98 deep",
       concat(hex("CA 01"), delimited(concat(hex("0A"), delimited(in_monitor)))),
       with(MonitorList{{Monitor{}}, 0})},
      {"monitor, one more field",
       concat(hex("CA 01"), delimited(concat(hex("0A"), delimited(nested_groups(98, field))))),
       {},
       "MonitorList.monitors: DataMessage.body: recursion limit reached"},
  };
  for (const DecodeCase& c : cases) check(c);
}

}  // namespace
}  // namespace crv::proto
