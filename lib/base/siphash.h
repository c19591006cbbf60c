// SipHash-1-3: a fast keyed hash, used where content needs a stable 64-bit identity (pointer
// shapes, clipboard texts). Not a cryptographic digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crv {

// SipHash over a stream of writes; the result equals the hash of their concatenation.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::span<const std::uint8_t> bytes);
  // The low `bytes` bytes of `value`, little-endian.
  void write_le(std::uint64_t value, int bytes);
  std::uint64_t finish();

 private:
  void compress(std::uint64_t m);
  void round();

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned filled_ = 0;
  std::size_t total_ = 0;
};

// SipHash-1-3 with a 128-bit key (k0 the low eight bytes, little-endian).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);

}  // namespace crv
