/*
 * Table-driven tests of the wire primitives: each case turns hex text into bytes, wraps them in an
 * Input, runs one primitive and checks either the value or the exact error description, usually
 * with how far the position moved. Further tests cover the error text and its conversion to the
 * generic error, merging Permissions with field context, the group nesting budget at its exact
 * limits, and Writer output against varint_len and key_len.
 */
#include "crv-proto/wire.h"

#include <gtest/gtest.h>

#include <limits>

#include "crv-proto/permissions.h"
#include "crv-proto/test_bytes.h"

namespace crv::proto {
namespace {

using testing::delimited;
using testing::hex;
using testing::nested_groups;

TEST(DecodeVarint, LimitsAndFailures) {
  struct Case {
    const char* bytes;
    std::uint64_t value;  // when error is null
    const char* error;
    std::size_t consumed;  // bytes the position advanced by
  };
  // The ten-byte cases bracket the 64-bit limit: nine FF bytes followed by 01 give the largest
  // value, while 02 or 7F as the 10th byte, or an eleventh byte, fail with nothing consumed.
  const Case cases[] = {
      {"00", 0, nullptr, 1},
      {"7F", 127, nullptr, 1},
      {"80 01", 128, nullptr, 2},
      {"AC 02 FF", 300, nullptr, 2},  // stops at the first byte below 0x80
      {"80 80 80 80 80 80 80 80 80 00", 0, nullptr, 10},
      {"FF FF FF FF FF FF FF FF FF 01", std::numeric_limits<std::uint64_t>::max(), nullptr, 10},
      {"FF FF FF FF FF FF FF FF FF 02", 0, "invalid varint", 0},  // 10th byte above 1
      {"FF FF FF FF FF FF FF FF FF 7F", 0, "invalid varint", 0},
      {"FF FF FF FF FF FF FF FF FF 81 00", 0, "invalid varint", 0},  // eleven bytes
      {"", 0, "invalid varint", 0},
      {"80", 0, "invalid varint", 0},  // cut off
      {"FF FF FF", 0, "invalid varint", 0},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Input in{std::span<const std::uint8_t>(bytes)};
    const auto r = decode_varint(in);
    if (c.error) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().text(), std::string("failed to decode Protobuf message: ") + c.error);
      // Primitives add no (message, field) pair; context comes only from message readers.
      EXPECT_TRUE(r.error().stack().empty());
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r holds an error.
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.bytes;
    }
    EXPECT_EQ(bytes.size() - in.remaining(), c.consumed) << c.bytes;
  }
}

TEST(DecodeKey, ChecksKeyThenWireTypeThenFieldNumber) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // Each case fails at a single check, which proves the order. FF FF FF FF 0F is the key value
  // 2^32-1: it passes the size check, then fails on its low three bits, 7. The key 02 has a valid
  // wire type but field 0.
  const Case cases[] = {
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"FF FF FF FF FF FF FF FF FF 01", "invalid key value: 18446744073709551615"},
      {"0E", "invalid wire type value: 6"},
      {"07", "invalid wire type value: 7"},
      {"FF FF FF FF 0F", "invalid wire type value: 7"},  // the largest key value allowed
      {"00", "invalid tag value: 0"},
      {"02", "invalid tag value: 0"},
      {"", "invalid varint"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Input in{std::span<const std::uint8_t>(bytes)};
    const auto r = decode_key(in);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().description(), c.error);
  }
  // 0xFFFFFFFD has low bits 101, wire type 5, and shifts right by three to 0x1FFFFFFF, the largest
  // field number.
  const Bytes max_field = hex("FD FF FF FF 0F");  // field 2^29-1, wire type 5
  Input in{std::span<const std::uint8_t>(max_field)};
  const auto key = decode_key(in);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->field, 536870911u);
  EXPECT_EQ(key->wire_type, WireType::ThirtyTwoBit);
}

TEST(SkipField, EveryWireType) {
  struct Case {
    WireType type;
    std::uint32_t field;
    const char* bytes;  // what follows the key
    std::uint32_t budget;
    const char* error;  // null: skipped
    std::size_t consumed;
  };
  // consumed counts the bytes after the key, and failures may still have taken some: the length
  // prefix in the underflowing delimited case, or the keys read inside a group before it failed.
  const Case cases[] = {
      {WireType::Varint, 1, "FF 01 AA", 100, nullptr, 2},
      {WireType::Varint, 1, "FF", 100, "invalid varint", 0},
      {WireType::SixtyFourBit, 1, "01 02 03 04 05 06 07 08 09", 100, nullptr, 8},
      {WireType::SixtyFourBit, 1, "01 02 03 04 05 06 07", 100, "buffer underflow", 0},
      {WireType::ThirtyTwoBit, 1, "01 02 03 04", 100, nullptr, 4},
      {WireType::ThirtyTwoBit, 1, "01 02 03", 100, "buffer underflow", 0},
      {WireType::LengthDelimited, 1, "03 AA BB CC DD", 100, nullptr, 4},
      {WireType::LengthDelimited, 1, "04 AA BB CC", 100, "buffer underflow", 1},
      {WireType::LengthDelimited, 1, "00", 100, nullptr, 1},
      // Group of field 2: a varint, a nested group of field 3 and bytes, then its end (0x14).
      {WireType::StartGroup, 2, "08 01 1B 0A 01 FF 1C 14 99", 100, nullptr, 8},
      {WireType::StartGroup, 2, "08 01 1C", 100, "unexpected end group tag", 3},
      {WireType::StartGroup, 2, "08 01", 100, "invalid varint", 2},  // no end group
      {WireType::StartGroup, 2, "00 14", 100, "invalid tag value: 0", 1},
      {WireType::StartGroup, 2, "0E 14", 100, "invalid wire type value: 6", 1},
      {WireType::StartGroup, 2, "14", 1, nullptr, 1},  // an empty group needs no budget inside
      {WireType::StartGroup, 2, "08 01 14", 1, "recursion limit reached", 1},
      {WireType::EndGroup, 2, "", 100, "unexpected end group tag", 0},
      {WireType::Varint, 1, "01", 0, "recursion limit reached", 0},
  };
  // In the group case, 08 01 is a varint of field 1, 1B and 1C open and close field 3, and 14 ends
  // field 2, so 8 bytes are consumed and 99 stays unread. With budget 1, 08 01 14 fails after
  // taking only the key 08, because its varint is skipped at budget 0.
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Input in{std::span<const std::uint8_t>(bytes)};
    const auto r = skip_field(c.type, c.field, in, c.budget);
    if (c.error) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().description(), c.error) << c.bytes;
      EXPECT_TRUE(r.error().stack().empty());
    } else {
      EXPECT_TRUE(r) << c.bytes << ": " << r.error().text();
    }
    EXPECT_EQ(bytes.size() - in.remaining(), c.consumed) << c.bytes;
  }
}

TEST(SkipField, GroupNestingBudget) {
  // The key of the outermost group (field 15, start group) has been read by the caller.
  auto skip = [](int depth, const Bytes& inner) {
    Bytes bytes = nested_groups(depth, inner);
    bytes.erase(bytes.begin());
    Input in{std::span<const std::uint8_t>(bytes)};
    // Group level k runs at budget 101 - k. Depth 100 puts the innermost group at 1, which is
    // enough for an empty group but not for the varint 08 01 inside it. Depth 101 reaches 0. Depth
    // 99 leaves 2, so the varint gets 1.
    auto r = skip_field(WireType::StartGroup, 15, in, kRecursionLimit);
    if (r) {
      EXPECT_TRUE(in.empty());
    }
    return r;
  };
  EXPECT_TRUE(skip(100, {}));
  const auto deeper = skip(100, hex("08 01"));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().description(), "recursion limit reached");
  EXPECT_FALSE(skip(101, {}));
  EXPECT_TRUE(skip(99, hex("08 01")));
}

TEST(DecodeError, TextListsContextInnermostFirst) {
  DecodeError e("invalid string value: data is not UTF-8 encoded");
  EXPECT_EQ(e.text(),
            "failed to decode Protobuf message: invalid string value: data is not UTF-8 encoded");
  // The innermost pair is pushed first, as the innermost reader would add it while returning
  // outward.
  e.push("ViewerInfo", "email");
  e.push("ApprovalRequest", "viewer");
  e.push("IpcMessage", "body");
  EXPECT_EQ(e.text(),
            "failed to decode Protobuf message: ViewerInfo.email: ApprovalRequest.viewer: "
            "IpcMessage.body: invalid string value: data is not UTF-8 encoded");
  // to_error takes its argument by value, so e stays usable for drop_decode_error below.
  const Error chained = to_error(e);
  EXPECT_EQ(chained.text(), e.text());
  ASSERT_NE(chained.find<DecodeError>(), nullptr);
  EXPECT_EQ(chained.find<DecodeError>()->stack().size(), 3u);
  drop_decode_error(std::move(e));
}

TEST(MergeStringField, ChecksWireTypeLengthAndUtf8) {
  struct Case {
    WireType type;
    const char* bytes;
    const char* value;  // null: error
    const char* error;
  };
  const Case cases[] = {
      {WireType::LengthDelimited, "02 73 31", "s1", nullptr},
      {WireType::LengthDelimited, "00", "", nullptr},
      {WireType::LengthDelimited, "04 C3 A9 E2 82", nullptr,
       "invalid string value: data is not UTF-8 encoded"},
      {WireType::LengthDelimited, "02 C3 28", nullptr,
       "invalid string value: data is not UTF-8 encoded"},
      {WireType::LengthDelimited, "03 ED A0 80", nullptr,  // a surrogate
       "invalid string value: data is not UTF-8 encoded"},
      {WireType::LengthDelimited, "03 61", nullptr, "buffer underflow"},
      {WireType::Varint, "01", nullptr, "invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Input in{std::span<const std::uint8_t>(bytes)};
    // Starts non-empty to show that success replaces the content and failure clears it.
    std::string value = "old";
    const auto r = merge_string_field(c.type, value, in);
    if (c.value) {
      ASSERT_TRUE(r) << c.bytes;
      EXPECT_EQ(value, c.value);
    } else {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().description(), c.error);
      EXPECT_EQ(value, "");
    }
  }
  // The bytes field takes the same two bytes the string case rejects, since it has no UTF-8 check,
  // and replaces the previous 1, 2, 3.
  const Bytes raw = hex("02 C3 28");
  Input in{std::span<const std::uint8_t>(raw)};
  Bytes value{1, 2, 3};
  ASSERT_TRUE(merge_bytes_field(WireType::LengthDelimited, value, in));
  EXPECT_EQ(value, hex("C3 28"));
}

TEST(MergeEmptyMessage, SkipsContentWithinItsLength) {
  // Length 5 covers 08 01 (field 1, varint) and 7A 01 FF (field 15, length-delimited, one byte).
  const Bytes ok = hex("05 08 01 7A 01 FF");  // a varint and a bytes field, both unknown
  Input in{std::span<const std::uint8_t>(ok)};
  EXPECT_TRUE(merge_empty_message(WireType::LengthDelimited, in));
  EXPECT_TRUE(in.empty());

  struct Case {
    WireType type;
    const char* bytes;
    const char* error;
  };
  const Case cases[] = {
      {WireType::Varint, "00", "invalid wire type: Varint (expected LengthDelimited)"},
      {WireType::LengthDelimited, "05 08", "buffer underflow"},
      {WireType::LengthDelimited, "01 08 01", "delimited length exceeded"},
      {WireType::LengthDelimited, "01 00", "invalid tag value: 0"},
  };
  // In 01 08 01 the declared length is 1, but the varint field takes two bytes. The field is read
  // from the whole input, and the overrun is found after the loop: 0 bytes remain against a limit
  // of 1.
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Input bad{std::span<const std::uint8_t>(bytes)};
    const auto r = merge_empty_message(c.type, bad);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().description(), c.error);
  }
}

TEST(MergePermissions, MergesOverwritesAndReportsFieldNames) {
  struct Case {
    Permissions before;
    WireType type;
    const char* bytes;
    Permissions after;  // when error is null
    const char* error;
  };
  const Permissions none{};
  // The expected errors name fields 1 to 4 view, control, clipboard and audio, and the expected
  // values map them in that order onto the four positional members; the varint 02 reads as true.
  const Case cases[] = {
      {none, WireType::LengthDelimited, "00", none, nullptr},
      {none, WireType::LengthDelimited, "04 08 01 10 01", {true, true, false, false}, nullptr},
      // Fields absent from the input are kept; later occurrences overwrite.
      {{true, true, true, true},
       WireType::LengthDelimited,
       "02 10 00",
       {true, false, true, true},
       nullptr},
      {none, WireType::LengthDelimited, "04 18 01 18 00", none, nullptr},
      {none, WireType::LengthDelimited, "02 20 02", {false, false, false, true}, nullptr},
      {none,
       WireType::LengthDelimited,
       "0D 08 01 28 01 31 00 00 00 00 00 00 00 00",
       {true, false, false, false},
       nullptr},  // unknown fields 5 and 6 skipped
      {none, WireType::Varint, "00", none, "invalid wire type: Varint (expected LengthDelimited)"},
      {none, WireType::LengthDelimited, "03 08 01", none, "buffer underflow"},
      {none, WireType::LengthDelimited, "01 08 01", none, "delimited length exceeded"},
      {none, WireType::LengthDelimited, "02 12 00", none,
       "Permissions.control: invalid wire type: LengthDelimited (expected Varint)"},
      {none, WireType::LengthDelimited, "02 1D 00", none,
       "Permissions.clipboard: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {none, WireType::LengthDelimited, "01 0A", none,
       "Permissions.view: invalid wire type: LengthDelimited (expected Varint)"},
      {none, WireType::LengthDelimited, "01 00", none, "invalid tag value: 0"},
      {none, WireType::LengthDelimited, "01 0E", none, "invalid wire type value: 6"},
      {none, WireType::LengthDelimited, "01 24", none,
       "Permissions.audio: invalid wire type: EndGroup (expected Varint)"},
      {none, WireType::LengthDelimited, "01 2C", none, "unexpected end group tag"},
  };
  // Only a known field with a wrong wire type gets the Permissions.<field> prefix; key errors and
  // an end group of unknown field 5 (01 2C) fail without context. In the 0D case, length 13 covers
  // field 1, unknown varint field 5 (28 01) and unknown fixed64 field 6 (31 plus 8 bytes).
  for (const Case& c : cases) {
    const Bytes bytes = hex(c.bytes);
    Input in{std::span<const std::uint8_t>(bytes)};
    Permissions p = c.before;
    const auto r = merge_permissions(c.type, p, in, kRecursionLimit);
    if (c.error) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().text(), std::string("failed to decode Protobuf message: ") + c.error);
    } else {
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().text();
      EXPECT_EQ(p, c.after) << c.bytes;
      EXPECT_TRUE(in.empty());
    }
  }
}

TEST(MergePermissions, UnknownGroupsUseTheLoweredBudget) {
  // Inside Permissions the fields have budget 99 when the enclosing message had 100.
  auto merge = [](const Bytes& content) {
    const Bytes bytes = delimited(content);
    Input in{std::span<const std::uint8_t>(bytes)};
    Permissions p;
    // Passing kRecursionLimit makes the fields inside Permissions run at 99. The outermost of the
    // 99 nested groups is skipped at 99 and the innermost at 1: an empty one passes, but with 08
    // 01 inside, the varint reaches 0. Depth 100 passes in SkipField only because it starts at
    // 100.
    return merge_permissions(WireType::LengthDelimited, p, in, kRecursionLimit);
  };
  EXPECT_TRUE(merge(nested_groups(99)));
  const auto r = merge(nested_groups(99, hex("08 01")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "recursion limit reached");
}

TEST(Writer, VarintsAndKeys) {
  struct Case {
    std::uint64_t value;
    const char* bytes;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {0xffffffffu, "FF FF FF FF 0F"},
      {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    Bytes out;
    // Each 7-bit group goes out low first, with the high bit set on all but the last: 300 is
    // 0x12C, giving AC then 02.
    Writer(out).varint(c.value);
    EXPECT_EQ(out, hex(c.bytes)) << c.value;
    EXPECT_EQ(varint_len(c.value), out.size());
  }
  Bytes out;
  Writer w(out);
  // A key is field << 3 | wire type: 99 gives 794, written 9A 06; 34 gives 274, written 92 02; 15
  // with Varint gives 120, the single byte 78.
  w.key(99, WireType::LengthDelimited);
  w.key(34, WireType::LengthDelimited);
  w.key(15, WireType::Varint);
  EXPECT_EQ(out, hex("9A 06 92 02 78"));
  EXPECT_EQ(key_len(15), 1u);
  // Field 16 shifts to 128, the first key value that needs a second byte.
  EXPECT_EQ(key_len(16), 2u);
}

}  // namespace
}  // namespace crv::proto
