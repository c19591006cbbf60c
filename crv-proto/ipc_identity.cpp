#include "crv-proto/ipc_identity.h"

#include <string>

namespace crv::proto {

namespace {

std::string signed_message(std::span<const std::uint8_t> nonce) {
  std::string message;
  message.reserve(kIdentityProofLabel.size() + nonce.size());
  message.append(kIdentityProofLabel);
  message.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  return message;
}

}  // namespace

crypto::Ed25519Signature prove_identity(const crypto::Ed25519KeyPair& key,
                                        std::span<const std::uint8_t> nonce) {
  return key.sign(signed_message(nonce));
}

bool verify_identity_proof(const crypto::Ed25519PublicKey& key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> signature) {
  // libsodium's verification is the strict form: it refuses a non-canonical S and a small-order
  // R or key.
  return crypto::ed25519_verify(
      key, signed_message(nonce),
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

}  // namespace crv::proto
