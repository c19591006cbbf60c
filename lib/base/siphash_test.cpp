#include "base/siphash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace crv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SipHash written from the paper's description, word by word over one buffer, with the round
// counts as parameters; checked against the paper's SipHash-2-4 vectors before it judges ours.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, const std::uint8_t key[16],
                                const Bytes& m) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);  // the test machines are little-endian, as Windows always is
    return v;
  };
  const std::uint64_t k0 = load(key), k1 = load(key + 8);
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
    v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
  };
  Bytes padded = m;
  padded.resize((m.size() / 8 + 1) * 8, 0);
  padded.back() = static_cast<std::uint8_t>(m.size());
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    const std::uint64_t w = load(&padded[i]);
    v[3] ^= w;
    for (int r = 0; r < c_rounds; ++r) sipround();
    v[0] ^= w;
  }
  v[2] ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(SipHash13, MatchesAnIndependentSipHash) {
  const Bytes key = counting(16);
  ASSERT_EQ(reference_siphash(2, 4, key.data(), counting(15)), 0xa129ca6149be45e5ULL);
  ASSERT_EQ(reference_siphash(2, 4, key.data(), {}), 0x726fdb47dd0e0e31ULL);

  const std::uint8_t zero[16] = {};
  for (std::size_t n = 0; n <= 40; ++n) {
    const Bytes m = counting(n);
    EXPECT_EQ(siphash13(0, 0, m), reference_siphash(1, 3, zero, m)) << n;
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, m),
              reference_siphash(1, 3, key.data(), m))
        << n;
  }
}

TEST(SipHash13, PiecewiseWritesEqualOneWrite) {
  const Bytes m = counting(37);
  for (std::size_t cut : {0u, 1u, 7u, 8u, 9u, 20u, 37u}) {
    SipHasher13 hasher(1, 2);
    hasher.write({m.data(), cut});
    hasher.write({m.data() + cut, m.size() - cut});
    EXPECT_EQ(hasher.finish(), siphash13(1, 2, m)) << cut;
  }
}

}  // namespace
}  // namespace crv
