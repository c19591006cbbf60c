// The cryptography the agent uses, on libsodium: Ed25519 keys and signatures, SHA-256 and the
// system's secure random source. All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A 32-byte Ed25519 public key, checked to be a valid curve point.
Result<Ed25519PublicKey> ed25519_public_key(std::string_view bytes);

class Ed25519KeyPair {
 public:
  static Ed25519KeyPair from_seed(const Ed25519Seed& seed);
  static Ed25519KeyPair generate();
  ~Ed25519KeyPair();
  Ed25519KeyPair(const Ed25519KeyPair&) = default;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;

  [[nodiscard]] const Ed25519Seed& seed() const { return seed_; }
  [[nodiscard]] const Ed25519PublicKey& public_key() const { return public_; }
  [[nodiscard]] Ed25519Signature sign(std::string_view message) const;

 private:
  Ed25519KeyPair() = default;
  Ed25519Seed seed_{};
  Ed25519PublicKey public_{};
  std::array<std::uint8_t, 64> secret_{};
};

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

void random_bytes(std::uint8_t* out, std::size_t size);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  random_bytes(a.data(), N);
  return a;
}

template <std::size_t N>
std::string_view as_bytes(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace crv::crypto
