// Our codec against libprotobuf's code generated from corvane.proto, for the data-channel, the
// ticket and the pipe messages: the same schema, the same bytes for the same message, the same
// message from the same bytes, and the same verdict on damaged input wherever the two sets of
// decoding rules coincide.
//
// Where our decoder deliberately differs from libprotobuf (see explained_difference below):
//  - a defined field with a foreign wire type is an error for us; libprotobuf keeps it as an
//    unknown field;
//  - a 10th varint byte above 01 is an error for us; libprotobuf drops the excess bits;
//  - a key above 2^32-1 is an error for us; libprotobuf drops the excess bits of a five-byte key;
//  - the nesting budget also counts the field inside the innermost group: a field inside groups
//    nested 100 deep at the top level is an error for us, libprotobuf only limits the groups;
//  - keys written in more than five bytes (non-minimal varints) are read by us, libprotobuf
//    refuses them.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "corvane.pb.h"
#include "crv-proto/data_message.h"
#include "crv-proto/ipc_message.h"
#include "crv-proto/permissions.h"
#include "crv-proto/protobuf_oracle.h"
#include "crv-proto/test_bytes.h"
#include "crv-proto/ticket_messages.h"

namespace crv::proto {
namespace {

using oracle::from_pb;
using oracle::to_pb;
using testing::hex;
using testing::nested_groups;
using testing::to_hex;

// Value equality with floats compared bit for bit (NaN payloads, -0.0): the encoding is
// injective, so equal encodings mean equal values.
template <Message M>
bool same(const M& a, const M& b) {
  return encode_message(a) == encode_message(b);
}

class Differential : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // libprotobuf logs every invalid UTF-8 string it meets; the verdict is all we need.
    google::protobuf::SetLogHandler(nullptr);
  }
};

TEST_F(Differential, SchemaMatchesOurFieldTables) {
  for (const std::string& d : oracle::schema_differences<DataMessage>()) ADD_FAILURE() << d;
  for (const std::string& d : oracle::schema_differences<SignedTicket>()) ADD_FAILURE() << d;
  for (const std::string& d : oracle::schema_differences<SessionTicket>()) ADD_FAILURE() << d;
  for (const std::string& d : oracle::schema_differences<IpcMessage>()) ADD_FAILURE() << d;
  EXPECT_EQ(corvane::v1::DataMessage::descriptor()->file()->package(), "corvane.v1");
}

// Random messages: the same bytes from both encoders, the same value from both decoders.
template <Message M, typename Theirs>
void check_round_trips(std::uint64_t seed, int count) {
  oracle::RandomMessages random(seed);
  for (int i = 0; i < count; ++i) {
    const M m = random.make<M>();
    const Bytes ours = encode_message(m);

    Theirs theirs;
    to_pb(m, theirs);
    const std::string theirs_bytes = theirs.SerializeAsString();
    ASSERT_EQ(to_hex(ours), to_hex(Bytes(theirs_bytes.begin(), theirs_bytes.end())))
        << "message " << i;

    Theirs parsed;
    ASSERT_TRUE(parsed.ParseFromArray(ours.data(), static_cast<int>(ours.size()))) << i;
    ASSERT_TRUE(same(from_pb<M>(parsed), m)) << "message " << i << ": " << to_hex(ours);

    const auto decoded = decode_message<M>(Input(theirs_bytes));
    ASSERT_TRUE(decoded) << i << ": " << decoded.error().text();
    ASSERT_TRUE(same(*decoded, m)) << "message " << i;
  }
}

TEST_F(Differential, RandomMessagesEncodeAndDecodeAlike) {
  check_round_trips<DataMessage, corvane::v1::DataMessage>(0x5eed0001, 20000);
  check_round_trips<SessionTicket, corvane::v1::SessionTicket>(0x5eed0011, 5000);
  check_round_trips<SignedTicket, corvane::v1::SignedTicket>(0x5eed0021, 1000);
  check_round_trips<Permissions, corvane::v1::Permissions>(0x5eed0031, 200);
  check_round_trips<IpcMessage, corvane::v1::IpcMessage>(0x5eed0041, 20000);
}

// Nine continuation bytes followed by a final byte above 01.
bool has_wide_tenth_varint_byte(const Bytes& b) {
  for (std::size_t i = 0; i + 10 <= b.size(); ++i) {
    if (std::all_of(b.begin() + i, b.begin() + i + 9, [](std::uint8_t x) { return x >= 0x80; }) &&
        b[i + 9] > 1 && b[i + 9] < 0x80) {
      return true;
    }
  }
  return false;
}

// Six or more varint bytes in a row: a necessary condition for a key longer than five bytes.
bool has_long_varint(const Bytes& b) {
  for (std::size_t i = 0; i + 6 <= b.size(); ++i) {
    if (std::all_of(b.begin() + i, b.begin() + i + 5, [](std::uint8_t x) { return x >= 0x80; })) {
      return true;
    }
  }
  return false;
}

// Whether a disagreement is one of the documented rule differences.
template <typename M>
bool explained_difference(const Bytes& input, const DecodeResult<M>& ours) {
  if (!ours) {
    const std::string& d = ours.error().description();
    if (d.starts_with("invalid wire type: ")) return true;
    if (d == "invalid varint") return has_wide_tenth_varint_byte(input);
    if (d.starts_with("invalid key value: ")) return true;
    if (d == "recursion limit reached") return true;
    return false;
  }
  return has_long_varint(input);
}

Bytes mutate(Bytes b, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    const std::size_t pos = b.empty() ? 0 : rng() % (b.size() + 1);
    switch (rng() % 7) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<std::uint8_t>(rng()));
        break;
      case 2:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
        break;
      case 3:
        if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 4:
        b.resize(b.empty() ? 0 : rng() % b.size());
        break;
      case 5: {
        // An unknown field of a random wire type, sometimes a group.
        static const char* const fields[] = {"78 01",       "79 00 00 00 00 00 00 00 00",
                                             "7A 01 00",    "7D 00 00 00 00",
                                             "7B 08 01 7C", "7B 7C",
                                             "7C",          "98 02 05"};
        const Bytes f = hex(fields[rng() % std::size(fields)]);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), f.begin(), f.end());
        break;
      }
      default: {
        static const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff, 0x0a, 0x12};
        if (!b.empty()) b[rng() % b.size()] = interesting[rng() % std::size(interesting)];
        break;
      }
    }
  }
  return b;
}

// Damaged encodings of random messages: the same verdict, and the same value when both accept.
template <Message M, typename Theirs>
void check_damaged(std::uint64_t seed, int count) {
  oracle::RandomMessages random(seed);
  std::mt19937_64 rng(seed + 1);
  int both_accept = 0, both_reject = 0, explained = 0;
  for (int i = 0; i < count; ++i) {
    const Bytes original = encode_message(random.make<M>());
    for (int j = 0; j < 5; ++j) {
      const Bytes input = mutate(original, rng);
      const auto ours = decode_message<M>(Input(std::span<const std::uint8_t>(input)));
      Theirs theirs;
      const bool theirs_ok = theirs.ParseFromArray(input.data(), static_cast<int>(input.size()));
      if (ours.has_value() == theirs_ok) {
        if (theirs_ok) {
          ++both_accept;
          ASSERT_TRUE(same(*ours, from_pb<M>(theirs))) << to_hex(input);
        } else {
          ++both_reject;
        }
        continue;
      }
      ASSERT_TRUE(explained_difference(input, ours))
          << to_hex(input) << "\nours: " << (ours ? "accepted" : ours.error().text())
          << "\nlibprotobuf: " << (theirs_ok ? "accepted" : "rejected");
      ++explained;
    }
  }
  // The mutations must reach both verdicts often, or the comparison proves little.
  EXPECT_GT(both_accept, count / 5);
  EXPECT_GT(both_reject, count / 5);
  std::printf("%s: both accept %d, both reject %d, explained differences %d\n",
              MessageTraits<M>::name, both_accept, both_reject, explained);
}

TEST_F(Differential, DamagedBytesGetTheSameVerdict) {
  check_damaged<DataMessage, corvane::v1::DataMessage>(0x5eed0002, 20000);
  check_damaged<SessionTicket, corvane::v1::SessionTicket>(0x5eed0012, 5000);
  check_damaged<SignedTicket, corvane::v1::SignedTicket>(0x5eed0022, 1000);
  check_damaged<IpcMessage, corvane::v1::IpcMessage>(0x5eed0042, 20000);
}

TEST_F(Differential, DocumentedDifferences) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ours;
    bool theirs;
  };
  const Case cases[] = {
      {"defined field with a foreign wire type", hex("0A 00"), false, true},
      {"tenth varint byte 02", hex("08 FF FF FF FF FF FF FF FF FF 02"), false, true},
      {"tenth varint byte 01", hex("08 FF FF FF FF FF FF FF FF FF 01"), true, true},
      {"eleven-byte varint", hex("08 FF FF FF FF FF FF FF FF FF 81 00"), false, false},
      {"six-byte key", hex("88 80 80 80 80 00 01"), true, false},
      {"groups 100 deep", nested_groups(100), true, true},
      {"a field inside groups 100 deep", nested_groups(100, hex("08 01")), false, true},
      {"groups 101 deep", nested_groups(101), false, false},
      {"invalid UTF-8", hex("B2 01 04 0A 02 C3 28"), false, false},
      {"UTF-16 surrogate in UTF-8 form", hex("B2 01 05 0A 03 ED A0 80"), false, false},
  };
  for (const Case& c : cases) {
    corvane::v1::DataMessage theirs;
    EXPECT_EQ(decode_data_message(c.bytes).has_value(), c.ours) << c.name;
    EXPECT_EQ(theirs.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size())), c.theirs)
        << c.name;
  }
}

TEST_F(Differential, PermissionsMergeLikeMergeFrom) {
  // merge_permissions into a value that already holds flags, against libprotobuf's MergeFrom.
  oracle::RandomMessages random(0x5eed0004);
  for (int i = 0; i < 500; ++i) {
    const Permissions before = random.make<Permissions>();
    const Bytes update = encode_message(random.make<Permissions>());

    corvane::v1::Permissions theirs;
    to_pb(before, theirs);
    ASSERT_TRUE(theirs.MergeFromString(std::string(update.begin(), update.end())));

    const Bytes field = testing::delimited(update);
    Input in{std::span<const std::uint8_t>(field)};
    Permissions ours = before;
    ASSERT_TRUE(merge_permissions(WireType::LengthDelimited, ours, in, kRecursionLimit));
    EXPECT_EQ(ours, from_pb<Permissions>(theirs)) << to_hex(update);
  }
}

}  // namespace
}  // namespace crv::proto
