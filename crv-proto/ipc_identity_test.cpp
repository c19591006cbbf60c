/*
 * Pins the identity proof: the label's characters, a golden signature for a fixed key and nonce,
 * determinism and verification at both ends of the nonce-length range, and refusal of every
 * signature the key did not make over label plus nonce. The refused forms include altered bits, a
 * non-canonical S, a truncated or empty signature, and a small-order key and R.
 */
#include "crv-proto/ipc_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "crv-proto/test_bytes.h"

namespace crv::proto {
namespace {

using testing::concat;
using testing::hex;
using testing::to_hex;

// The seed is the bytes 0, 1, 2 and so on in order, so the key, and with it the golden signature
// below, is the same on every run.
crypto::Ed25519KeyPair test_key() {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  return crypto::Ed25519KeyPair::from_seed(seed);
}

Bytes as_vector(const crypto::Ed25519Signature& s) { return Bytes(s.begin(), s.end()); }

TEST(IdentityProof, LabelIsPrintableAscii) {
  EXPECT_TRUE(std::all_of(kIdentityProofLabel.begin(), kIdentityProofLabel.end(),
                          [](char c) { return c > 0x20 && c < 0x7f; }));
}

TEST(IdentityProof, SignsLabelThenNonceWithPlainEd25519) {
  // Made independently (another Ed25519 implementation over the label bytes and the nonce), so
  // a change of the label or of the signed layout shows here: it would break every client.
  const Bytes nonce = hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
  // Expected R (first 32 bytes) followed by S. The value holds only for the test_key seed and this
  // nonce.
  EXPECT_EQ(to_hex(as_vector(prove_identity(test_key(), nonce))),
            to_hex(hex("CBE486AADC6F8CC657120B33B65B919A800682B82812DA7F121C31B87409C871"
                       "00273B20042ECF5BACC3540A566ED6C62E6E22774D9B68CC5C22AA1A6152E209")));
}

TEST(IdentityProof, DeterministicAndVerifiableForShortestAndLongestNonce) {
  const auto key = test_key();
  // One byte and 64 bytes are the two ends of the nonce range that prove_identity's callers keep
  // to.
  for (const Bytes& nonce : {Bytes{0x00}, Bytes(64, 0x5a)}) {
    const auto first = prove_identity(key, nonce);
    EXPECT_EQ(first, prove_identity(key, nonce)) << nonce.size();
    EXPECT_TRUE(verify_identity_proof(key.public_key(), nonce, first)) << nonce.size();
  }
  EXPECT_NE(prove_identity(key, Bytes{0x00}), prove_identity(key, Bytes{0x01}));
}

TEST(IdentityProof, VerifyRejectsWhatTheKeyDidNotSign) {
  const auto key = test_key();
  const Bytes nonce = hex("01 02 03 04");
  const Bytes good = as_vector(prove_identity(key, nonce));
  ASSERT_TRUE(verify_identity_proof(key.public_key(), nonce, good));

  // In the R||S layout, byte 3 lies in R and byte 40 lies in S, so the two cases change one bit in
  // each half.
  auto flipped = [&](std::size_t at) {
    Bytes s = good;
    s[at] ^= 0x01;
    return s;
  };
  // S + L: the same scalar modulo the group order, refused as not canonical.
  auto s_plus_order = [&] {
    static constexpr std::array<std::uint8_t, 32> kOrder = {
        0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
        0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    Bytes s = good;
    unsigned carry = 0;
    // Adds kOrder to S, held in bytes 32 to 63, from the least significant byte upward, carrying
    // into the next byte.
    for (std::size_t i = 0; i < 32; ++i) {
      const unsigned sum = s[32 + i] + kOrder[i] + carry;
      s[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    return s;
  };
  // A fresh random key each run; the "other key" case relies only on it differing from test_key.
  const auto other_key = crypto::Ed25519KeyPair::generate();
  struct Case {
    const char* name;
    crypto::Ed25519PublicKey key;
    Bytes nonce;
    Bytes signature;
  };
  const Case cases[] = {
      {"bit flipped in R", key.public_key(), nonce, flipped(3)},
      {"bit flipped in S", key.public_key(), nonce, flipped(40)},
      {"S not reduced", key.public_key(), nonce, s_plus_order()},
      {"other nonce", key.public_key(), hex("01 02 03 05"), good},
      {"nonce without the label", key.public_key(), nonce, as_vector(key.sign("\x01\x02\x03\x04"))},
      {"other key", other_key.public_key(), nonce, good},
      {"signature cut short", key.public_key(), nonce, Bytes(good.begin(), good.end() - 1)},
      {"empty signature", key.public_key(), nonce, {}},
      // The neutral point as key and R with S = 0 satisfies the plain verification equation for
      // every message; only the small-order checks refuse it.
      {"small-order key and R", crypto::Ed25519PublicKey{0x01}, nonce,
       concat(hex("01"), Bytes(63, 0x00))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(verify_identity_proof(c.key, c.nonce, c.signature)) << c.name;
  }
}

}  // namespace
}  // namespace crv::proto
