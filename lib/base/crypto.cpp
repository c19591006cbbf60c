/*
 * Wraps libsodium for Ed25519 keys, signatures, SHA-256 and random bytes. Each free function and
 * from_seed first runs ensure_sodium. sign does not, since a key pair can only come from
 * from_seed, which already ran it. A key pair keeps its seed, its public key and the 64-byte
 * secret key derived from the seed, and its destructor zeroes the seed and the secret.
 */
#include "base/crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace crv::crypto {
namespace {

void ensure_sodium() {
  // A function-local static is initialised once even under concurrent first calls, so sodium_init
  // runs exactly once, and the result is fixed for the life of the process.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing is safe to do
    return true;
  }();
  (void)ready;
}

}  // namespace

Result<Ed25519PublicKey> ed25519_public_key(std::string_view bytes) {
  ensure_sodium();
  if (bytes.size() != crypto_sign_PUBLICKEYBYTES) {
    return fail("Ed25519 public key must be 32 bytes");
  }
  Ed25519PublicKey key;
  std::memcpy(key.data(), bytes.data(), key.size());
  // The size check alone would accept any 32 bytes. This call rejects bytes that libsodium does
  // not accept as a valid Ed25519 point.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) {
    return fail("signature error: not a valid Ed25519 public key (point decompression failed)");
  }
  return key;
}

Ed25519KeyPair Ed25519KeyPair::from_seed(const Ed25519Seed& seed) {
  ensure_sodium();
  Ed25519KeyPair kp;
  kp.seed_ = seed;
  crypto_sign_seed_keypair(kp.public_.data(), kp.secret_.data(), seed.data());
  return kp;
}

// The random source is reached through random_array, whose random_bytes call runs ensure_sodium
// before from_seed does.
Ed25519KeyPair Ed25519KeyPair::generate() { return from_seed(random_array<32>()); }

Ed25519KeyPair::~Ed25519KeyPair() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Ed25519Signature Ed25519KeyPair::sign(std::string_view message) const {
  Ed25519Signature sig;
  // The length output is null because a detached Ed25519 signature is always crypto_sign_BYTES
  // (64) long.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_.data());
  return sig;
}

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  ensure_sodium();
  // A signature of any other length is refused before libsodium reads a fixed 64 bytes from it.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(as_bytes(sha256(bytes))); }

void random_bytes(std::uint8_t* out, std::size_t size) {
  ensure_sodium();
  randombytes_buf(out, size);
}

}  // namespace crv::crypto
