#include "base/siphash.h"

#include <bit>

namespace crv {

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  std::size_t i = 0;
  // Complete a word begun by an earlier write.
  while (filled_ != 0 && i < bytes.size()) {
    tail_ |= std::uint64_t{bytes[i++]} << (8 * filled_);
    if (++filled_ == 8) {
      compress(tail_);
      tail_ = 0;
      filled_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + b];
    compress(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * filled_++);
}

void SipHasher13::write_le(std::uint64_t value, int bytes) {
  std::uint8_t buf[8];
  for (int b = 0; b < bytes; ++b) buf[b] = static_cast<std::uint8_t>(value >> (8 * b));
  write({buf, static_cast<std::size_t>(bytes)});
}

std::uint64_t SipHasher13::finish() {
  const std::uint64_t last = (static_cast<std::uint64_t>(total_) << 56) | tail_;
  compress(last);
  v2_ ^= 0xff;
  round();
  round();
  round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  round();
  v0_ ^= m;
}

void SipHasher13::round() {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace crv
