#include "clipboard/text_hash.h"

#include <bit>
#include <cstddef>

namespace crv::clipboard {
namespace {

// SipHash with one compression and three finalisation rounds, fed in pieces.
class SipHash13 {
 public:
  void write(std::string_view bytes) {
    for (const char c : bytes) write_byte(static_cast<std::uint8_t>(c));
  }
  void write_byte(std::uint8_t b) {
    tail_ |= std::uint64_t{b} << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(tail_);
      tail_ = 0;
    }
  }
  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{length_ & 0xFF} << 56));
    v2_ ^= 0xFF;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }

  // The initial state for the key (0, 0).
  std::uint64_t v0_ = 0x736f6d6570736575;
  std::uint64_t v1_ = 0x646f72616e646f6d;
  std::uint64_t v2_ = 0x6c7967656e657261;
  std::uint64_t v3_ = 0x7465646279746573;
  std::uint64_t tail_ = 0;
  std::size_t length_ = 0;
};

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  SipHash13 hasher;
  hasher.write(text);
  hasher.write_byte(0xFF);
  return hasher.finish();
}

}  // namespace crv::clipboard
