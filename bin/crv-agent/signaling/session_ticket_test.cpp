/*
 * Unit tests for verify_session_ticket and its helpers. base_ticket builds a ticket that passes
 * every check, and text_of encodes it, signs it with a seed-derived key and wraps it in base64.
 * Each test changes one thing (a field, the signature bytes, the trusted key list or the raw
 * encoding) and checks either the grant or the exact TicketError. The fixture trusts only `signer`
 * under kid k1 and verifies for host-1 as a SupportHost at kVerifyNow, which matches base_ticket's
 * target and window.
 */
#include "crv-agent/signaling/session_ticket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <functional>
#include <limits>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"

namespace crv {
namespace {

using proto::SessionTicket;
using proto::SignedTicket;
using Kind = TicketError::Kind;
// Fixed verification time; base_ticket's window is built around it, so no test depends on the real
// clock.
constexpr std::int64_t kVerifyNow = 1'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Deterministic key pair: every seed byte equals `fill`, so fill 1 and fill 2 give the distinct
// signer and stranger keys.
crypto::Ed25519KeyPair key_pair(std::uint8_t fill) {
  crypto::Ed25519Seed seed;
  seed.fill(fill);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

std::string_view chars(const proto::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Target host-1 with host_kind 2 (SupportHost), session s-1 and kid k1, issued 60 s before and
// expiring 3600 s after kVerifyNow.
SessionTicket base_ticket() {
  SessionTicket t;
  t.ticket_id = "t-1";
  t.session_id = "s-1";
  t.viewer_user_id = "u-1";
  t.host_id = "host-1";
  t.host_kind = 2;
  t.mode = 1;
  t.permissions =
      proto::Permissions{.view = true, .control = true, .clipboard = false, .audio = true};
  t.features = proto::Features{true, 3};
  t.issued_at = kVerifyNow - 60;
  t.expires_at = kVerifyNow + 3600;
  t.kid = "k1";
  return t;
}

// The ticket text of already encoded ticket bytes, signed by `signer`.
std::string text_of(const proto::Bytes& ticket, const crypto::Ed25519KeyPair& signer) {
  // The signature covers exactly the bytes passed in, so callers can sign hand-built or
  // concatenated encodings that no single SessionTicket would encode to.
  const auto sig = signer.sign(chars(ticket));
  SignedTicket s{ticket, proto::Bytes(sig.begin(), sig.end())};
  return base64_encode(chars(proto::encode_message(s)));
}
std::string text_of(const SessionTicket& t, const crypto::Ed25519KeyPair& signer) {
  return text_of(proto::encode_message(t), signer);
}

class SessionTicketTest : public ::testing::Test {
 protected:
  // stranger signs tickets that must be refused under the trusted kid k1.
  crypto::Ed25519KeyPair signer = key_pair(1);
  crypto::Ed25519KeyPair stranger = key_pair(2);
  std::vector<TrustedTicketKey> keys = {{"k1", signer.public_key()}};

  // The defaults match base_ticket; tests override session, now or kind, and some replace `keys`
  // before calling.
  std::expected<TicketGrant, TicketError> verify(const std::string& text,
                                                 std::optional<std::string_view> session = "s-1",
                                                 std::int64_t now = kVerifyNow,
                                                 HostKind kind = HostKind::SupportHost) {
    return verify_session_ticket(keys, text, "host-1", kind, session, now);
  }
};

TEST_F(SessionTicketTest, ValidTicketGrantsItsPermissions) {
  // The grant carries the ticket's session id and its expiry without skew; control and audio are
  // true and clipboard false, as base_ticket sets them.
  const auto grant = verify(text_of(base_ticket(), signer));
  ASSERT_TRUE(grant) << grant.error().text();
  EXPECT_EQ(*grant, (TicketGrant{"s-1", kVerifyNow + 3600, true, false, true}));
  // Without an expected session id any session id passes.
  EXPECT_TRUE(verify(text_of(base_ticket(), signer), std::nullopt));
}

// Each case changes one field of an otherwise valid ticket, and the expected kind shows which
// check fires first.
TEST_F(SessionTicketTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(SessionTicket&)> change;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"unknown kid", [](SessionTicket& t) { t.kid = "k9"; }, Kind::UntrustedKey,
       "ticket key k9 is not trusted by this build"},
      {"no kid", [](SessionTicket& t) { t.kid.clear(); }, Kind::UntrustedKey,
       "ticket key  is not trusted by this build"},
      {"kid differs in case", [](SessionTicket& t) { t.kid = "K1"; }, Kind::UntrustedKey,
       "ticket key K1 is not trusted by this build"},
      {"other host", [](SessionTicket& t) { t.host_id = "host-2"; }, Kind::WrongTarget,
       "ticket is for another host or session"},
      {"host id prefix", [](SessionTicket& t) { t.host_id = "host-"; }, Kind::WrongTarget, nullptr},
      {"device ticket at a support host", [](SessionTicket& t) { t.host_kind = 1; },
       Kind::WrongTarget, nullptr},
      {"other session", [](SessionTicket& t) { t.session_id = "s-2"; }, Kind::WrongTarget, nullptr},
      {"expired and for another host",
       [](SessionTicket& t) {
         // Both the target and the time window fail here; WrongTarget must win because the target
         // is checked first.
         t.host_id = "x";
         t.expires_at = 0;
       },
       Kind::WrongTarget, nullptr},
      {"expired", [](SessionTicket& t) { t.expires_at = kVerifyNow - 301; }, Kind::Expired,
       "ticket has expired or is not yet valid"},
  };
  // Each changed ticket is re-signed with the trusted key, so only the changed field can cause the
  // refusal.
  for (const Case& c : cases) {
    SessionTicket t = base_ticket();
    c.change(t);
    const auto r = verify(text_of(t, signer));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // A null text means only the kind is compared.
    if (c.text) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

// Boundaries of the 300 s skew on both sides: now equal to expires_at + 300 still passes and one
// second more fails; issued_at equal to now + 300 passes and one more fails.
TEST_F(SessionTicketTest, TimeWindowWithSkew) {
  struct Case {
    std::int64_t issued_at;
    std::int64_t expires_at;
    std::int64_t now;
    bool valid;
  };
  // The limit cases rely on saturating_add: for {kMax, kMax, kMax}, kMax + 300 saturates to kMax,
  // so now > kMax is false and the ticket is valid; for {kMin, kMin, kMin + 301}, expires_at + 300
  // is kMin + 300, which now exceeds.
  const Case cases[] = {
      {0, 999'700, kVerifyNow, true},  // now = expires_at + 300
      {0, 999'699, kVerifyNow, false},
      {1'000'300, kVerifyNow + 10, kVerifyNow, true},  // issued_at = now + 300
      {1'000'301, kVerifyNow + 10, kVerifyNow, false},
      // At the limits of int64 the sums saturate instead of wrapping around.
      {kMin, kMax, kVerifyNow, true},
      {kMin, kMax, kMax, true},
      {kMin, kMax, kMin, true},
      {kMax, kMax, kMax, true},
      {kMax - 299, kMax, kMax - 599, true},
      {kMax - 299, kMax, kMax - 600, false},
      {kMax, kMax, kMax - 301, false},
      {kMin, kMin, kMin, true},
      {kMin, kMin, kMin + 300, true},
      {kMin, kMin, kMin + 301, false},
      {kMin, kMin, kVerifyNow, false},
      {0, kMax - 100, kMax, true},
      {0, kMax - 300, kMax, true},
      {0, kMax - 301, kMax, false},
  };
  // Only issued_at, expires_at and now vary and the target always matches, so every refusal must
  // be Expired.
  for (const Case& c : cases) {
    SessionTicket t = base_ticket();
    t.issued_at = c.issued_at;
    t.expires_at = c.expires_at;
    const auto r = verify(text_of(t, signer), "s-1", c.now);
    EXPECT_EQ(r.has_value(), c.valid) << c.issued_at << " " << c.expires_at << " " << c.now;
    if (r) {
      EXPECT_EQ(r->expires_at, c.expires_at);  // returned without skew
    } else {
      EXPECT_EQ(r.error().kind, Kind::Expired);
    }
  }
}

// The length check runs after the key lookup and before verification, so a 63-byte signature under
// k1 is Malformed but under an untrusted kid it is UntrustedKey.
TEST_F(SessionTicketTest, SignatureChecks) {
  const proto::Bytes ticket = proto::encode_message(base_ticket());
  const auto sig = signer.sign(chars(ticket));
  // Re-encodes base_ticket with the given kid and wraps it with any signature bytes, skipping the
  // signing that text_of does.
  auto with_signature = [&](proto::Bytes signature, std::string kid = "k1") {
    SessionTicket t = base_ticket();
    t.kid = std::move(kid);
    const proto::Bytes encoded = proto::encode_message(t);
    return base64_encode(chars(proto::encode_message(SignedTicket{encoded, std::move(signature)})));
  };
  const proto::Bytes good(sig.begin(), sig.end());
  const proto::Bytes short_sig(sig.begin(), sig.end() - 1);
  proto::Bytes long_sig = good;
  long_sig.push_back(0);

  struct Case {
    const char* name;
    std::string text;
    TicketError error;
  };
  // A 64-byte signature by the trusted key over different bytes, so only the cryptographic check
  // can refuse it.
  const auto other = signer.sign("other bytes");
  const Case cases[] = {
      {"signed by another key", text_of(base_ticket(), stranger), {Kind::BadSignature, ""}},
      {"63-byte signature, trusted kid", with_signature(short_sig), {Kind::Malformed, ""}},
      {"63-byte signature, untrusted kid",
       with_signature(short_sig, "k9"),
       {Kind::UntrustedKey, "k9"}},
      {"65-byte signature", with_signature(long_sig), {Kind::Malformed, ""}},
      {"no signature", with_signature({}), {Kind::Malformed, ""}},
      {"signature of other bytes",
       with_signature(proto::Bytes(other.begin(), other.end())),
       {Kind::BadSignature, ""}},
  };
  // Compares the whole TicketError, so the kid must be empty for every kind except UntrustedKey.
  for (const Case& c : cases) {
    const auto r = verify(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().text();
  }
  EXPECT_EQ(TicketError{Kind::BadSignature}.text(), "ticket signature is invalid");
}

// Signatures that a verifier which skips Ed25519's strict checks would take.
TEST_F(SessionTicketTest, MalleableSignaturesAndWeakKeysAreRefused) {
  const proto::Bytes ticket = proto::encode_message(base_ticket());
  auto signed_as = [&](const std::array<std::uint8_t, 64>& signature) {
    return base64_encode(chars(proto::encode_message(
        SignedTicket{ticket, proto::Bytes(signature.begin(), signature.end())})));
  };

  // S + L: the same scalar modulo the group order L, so the equation still holds.
  constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds the table to the S half of the signature (bytes 32 to 63), least significant byte first,
  // carrying into the next byte.
  auto non_canonical = signer.sign(chars(ticket));
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = non_canonical[32 + i] + kOrder[i] + carry;
    non_canonical[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A carry out of the last byte would drop part of the sum, so the test requires the sum to fit
  // in 32 bytes.
  ASSERT_EQ(carry, 0u);
  // Shows that the key and ticket verify when unchanged, so the refusal below can only come from
  // the altered S.
  ASSERT_TRUE(verify(text_of(base_ticket(), signer))) << "the unchanged signature is good";
  EXPECT_EQ(verify(signed_as(non_canonical)).error(), (TicketError{Kind::BadSignature, ""}));

  // A trusted key of small order (the neutral point): R = B and S = 1 satisfy [S]B = R + [k]A
  // for every message.
  crypto::Ed25519PublicKey neutral{};
  neutral[0] = 0x01;
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 0x58;
  std::fill(forged.begin() + 1, forged.begin() + 32, std::uint8_t{0x66});
  forged[32] = 0x01;
  // Replaces the fixture's key list, so k1 now maps to this key for the verify call that follows.
  keys = {{"k1", neutral}};
  EXPECT_EQ(verify(signed_as(forged)).error(), (TicketError{Kind::BadSignature, ""}));
}

// Verification must use the embedded bytes and not a re-encoding of the decoded fields: both
// altered copies decode to the same fields the agent reads, yet each fails as BadSignature.
TEST_F(SessionTicketTest, SignatureCoversTheBytesAsReceived) {
  const proto::Bytes original = proto::encode_message(base_ticket());
  const auto sig = signer.sign(chars(original));
  auto resend = [&](const proto::Bytes& ticket) {
    return verify(base64_encode(
        chars(proto::encode_message(SignedTicket{ticket, proto::Bytes(sig.begin(), sig.end())}))));
  };
  ASSERT_TRUE(resend(original));

  // Bytes that decode to the same fields the agent reads, but are not the signed bytes.
  proto::Bytes changed_unused = original;
  ASSERT_EQ(changed_unused[2], 't');  // ticket_id "t-1", which the agent does not read
  changed_unused[2] = 'x';
  proto::Bytes unknown_field = original;
  for (std::uint8_t b : {0x78, 0x01}) unknown_field.push_back(b);  // field 15, varint 1

  for (const proto::Bytes& ticket : {changed_unused, unknown_field}) {
    const auto r = resend(ticket);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::BadSignature);
  }
}

// The lookup stops at the first matching kid: the stranger entry hides the correct one, which
// gives BadSignature instead of a second try.
TEST_F(SessionTicketTest, KeyLookup) {
  // Only the first entry with the ticket's kid is tried.
  keys = {{"k1", stranger.public_key()}, {"k1", signer.public_key()}};
  const auto r = verify(text_of(base_ticket(), signer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BadSignature);

  // With no trusted keys at all, the ticket's kid is reported back in the error.
  keys.clear();
  EXPECT_EQ(verify(text_of(base_ticket(), signer)).error(),
            (TicketError{Kind::UntrustedKey, "k1"}));

  // A ticket without kid is looked up with the empty kid like any other.
  keys = {{"k1", stranger.public_key()}, {"", signer.public_key()}};
  SessionTicket no_kid = base_ticket();
  no_kid.kid.clear();
  EXPECT_TRUE(verify(text_of(no_kid, signer)));
}

// Covers strict base64 (trailing newline, missing padding, leading space, bad characters),
// envelope decode errors, and inner ticket bytes that fail to decode.
TEST_F(SessionTicketTest, MalformedText) {
  const std::string good = text_of(base_ticket(), signer);
  std::string unpadded = good;
  while (unpadded.back() == '=') unpadded.pop_back();
  ASSERT_NE(unpadded, good) << "the fixture needs a padded text";

  // Wraps raw bytes as the inner ticket of a well-formed envelope; the inner decode runs before
  // any key or signature check, so these fail as Malformed.
  auto signed_bytes = [&](const char* raw, std::size_t n) {
    return text_of(proto::Bytes(raw, raw + n), signer);
  };
  const std::string cases[] = {
      good + "\n",
      unpadded,
      " " + good,
      "!!!!",
      base64_encode(std::string_view("\x0a\x05\x01", 3)),       // SignedTicket: field 1 overruns
      base64_encode(std::string_view("\x08\x01", 2)),           // SignedTicket: ticket as varint
      base64_encode(std::string_view("\x00", 1)),               // field number 0
      signed_bytes("\x22\x02\xc3\x28", 4),                      // host_id not UTF-8
      signed_bytes("\x2a\x00", 2),                              // host_kind length-delimited
      signed_bytes("\x49\x00\x00\x00\x00\x00\x00\x00\x00", 9),  // issued_at as fixed64
      signed_bytes("\x3a\x02\x12\x00", 4),                      // permissions.control as bytes
      signed_bytes("\x42\x02\x0a\x00", 4),                      // features.support as bytes
      signed_bytes("\x5a\x05k1", 4),                            // kid overruns
      signed_bytes("\x0c", 1),                                  // stray end group
  };
  for (const std::string& text : cases) {
    const auto r = verify(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, Kind::Malformed) << text;
    EXPECT_EQ(r.error().text(), "ticket is not valid base64/protobuf");
  }
  // The empty text is an empty SignedTicket, whose empty ticket has the empty kid.
  EXPECT_EQ(verify("").error(), (TicketError{Kind::UntrustedKey, ""}));
}

// Only control, clipboard and audio reach the grant: view alone, an empty message or an absent one
// all yield false for every flag.
TEST_F(SessionTicketTest, PermissionsOfTheGrant) {
  struct Case {
    std::optional<proto::Permissions> permissions;
    TicketGrant grant;
  };
  const Case cases[] = {
      {std::nullopt, {"s-1", kVerifyNow + 3600, false, false, false}},
      {proto::Permissions{.view = true}, {"s-1", kVerifyNow + 3600, false, false, false}},
      {proto::Permissions{}, {"s-1", kVerifyNow + 3600, false, false, false}},
      {proto::Permissions{false, true, true, true}, {"s-1", kVerifyNow + 3600, true, true, true}},
  };
  for (const Case& c : cases) {
    SessionTicket t = base_ticket();
    // Only the permissions differ from base_ticket, so every case stays otherwise valid.
    t.permissions = c.permissions;
    const auto r = verify(text_of(t, signer));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.grant);
  }
}

// Two concatenated encodings decode as one message: scalars from the second replace those of the
// first (host_id, expires_at), while the nested permissions merge field by field, giving control
// from the first and audio from the second.
TEST_F(SessionTicketTest, RepeatedFieldsLastScalarWinsMessagesMerge) {
  SessionTicket first;
  first.host_id = "other-host";
  first.permissions = proto::Permissions{.control = true};
  first.expires_at = 1;
  SessionTicket second = base_ticket();
  second.permissions = proto::Permissions{.audio = true};
  proto::Bytes both = proto::encode_message(first);
  const proto::Bytes tail = proto::encode_message(second);
  both.insert(both.end(), tail.begin(), tail.end());

  const auto decoded = decode_session_ticket(both);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->host_id, "host-1");
  EXPECT_EQ(decoded->permissions, (proto::Permissions{.control = true, .audio = true}));

  // The signature covers the concatenated bytes, so the merged ticket is accepted with the merged
  // permissions.
  const auto r = verify(text_of(both, signer));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (TicketGrant{"s-1", kVerifyNow + 3600, true, false, true}));
}

// Reads the development seed and kid from CRV_DEV_TICKET_KEY_FILE, then checks three things:
// load_ticket_keys(false) refuses the dev ticket by its kid, load_ticket_keys(true) accepts it,
// and a production kid with a dev signature fails the signature check.
TEST_F(SessionTicketTest, DevelopmentKeyOnlyWithDevTickets) {
  const auto file = read_file(CRV_DEV_TICKET_KEY_FILE);
  ASSERT_TRUE(file && *file);
  const auto json = parse_json(**file);
  ASSERT_TRUE(json);
  const auto seed = decode_base64((*json)["seed"].get<std::string>());
  // The seed must be exactly 32 bytes, because the copy below fills Ed25519Seed from it without a
  // bounds check.
  ASSERT_TRUE(seed && seed->size() == 32);
  crypto::Ed25519Seed seed_bytes;
  std::copy(seed->begin(), seed->end(), seed_bytes.begin());
  const auto dev = crypto::Ed25519KeyPair::from_seed(seed_bytes);
  const std::string kid = (*json)["kid"].get<std::string>();

  SessionTicket t = base_ticket();
  t.kid = kid;
  const std::string text = text_of(t, dev);

  const auto production = load_ticket_keys(false);
  ASSERT_TRUE(production);
  const auto refused =
      verify_session_ticket(*production, text, "host-1", HostKind::SupportHost, "s-1", kVerifyNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "ticket key " + kid + " is not trusted by this build");

  const auto with_dev = load_ticket_keys(true);
  ASSERT_TRUE(with_dev);
  EXPECT_TRUE(
      verify_session_ticket(*with_dev, text, "host-1", HostKind::SupportHost, "s-1", kVerifyNow));

  // A production kid signed by any key this repository holds is refused.
  ASSERT_FALSE(production->empty());
  // The dev key signs a ticket that claims the first production kid, so the kid lookup succeeds
  // and only the signature can refuse it.
  t.kid = production->front().kid;
  const auto forged = verify_session_ticket(*production, text_of(t, dev), "host-1",
                                            HostKind::SupportHost, "s-1", kVerifyNow);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().kind, Kind::BadSignature);
}

TEST(TicketError, ChainCarriesTheVariant) {
  // The error's text becomes the innermost link of the context chain, and the TicketError stays
  // retrievable by type through find.
  const Error e = to_error(TicketError{Kind::UntrustedKey, "k9"}).context("admitting a session");
  EXPECT_EQ(e.chain(), "admitting a session: ticket key k9 is not trusted by this build");
  ASSERT_NE(e.find<TicketError>(), nullptr);
  EXPECT_EQ(e.find<TicketError>()->kind, Kind::UntrustedKey);
}

TEST(UnixNow, FileTimeToWholeSeconds) {
  // Same value as kUnixEpochAsFileTime, which is local to session_ticket.cpp.
  constexpr std::uint64_t epoch = 116'444'736'000'000'000ull;
  struct Case {
    std::uint64_t file_time;
    std::int64_t seconds;
  };
  // Worked cases: the epoch plus 1000 s plus 1.9 s, in 100 ns units, gives 1001; the epoch plus
  // 9'999'999 is just under one second and gives 0; the all-ones value checks that the largest
  // quotient still fits in int64.
  const Case cases[] = {
      {epoch, 0},
      {epoch + 1000 * 10'000'000ull + 19'000'000ull, 1001},  // 1.9 s after a whole second
      {epoch + 9'999'999, 0},
      {epoch - 1, 0},  // before 1970
      {0, 0},
      {~0ull, static_cast<std::int64_t>((~0ull - epoch) / 10'000'000)},
  };
  for (const Case& c : cases) EXPECT_EQ(unix_seconds_from_file_time(c.file_time), c.seconds);

  // time() may read a coarser clock than unix_now, one that lags the precise time by up to a
  // tick, so a second may have begun for unix_now and not yet for time().
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t now = unix_now();
  // Bracketed by two time() reads; the upper bound allows one extra second for the coarser clock
  // described above.
  EXPECT_GE(now, before);
  EXPECT_LE(now, static_cast<std::int64_t>(std::time(nullptr)) + 1);
}

}  // namespace
}  // namespace crv
