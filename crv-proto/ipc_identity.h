// The agent's identity proof on the pipe: an Ed25519 signature by the agent's pipe key over a
// fixed label followed by the client's nonce, so a client holding the published public key can
// tell the real agent from another process serving the same pipe name. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/crypto.h"

namespace crv::proto {

// Signed in front of the nonce; the same in the agent and the agent client. Changing it breaks
// every client of this protocol version.
inline constexpr std::string_view kIdentityProofLabel = "corvane-ipc-identity-v1";
static_assert(kIdentityProofLabel.size() == 23);

// Signature over kIdentityProofLabel followed by the nonce (no separator, no length prefix).
// Deterministic; never fails. The caller keeps the nonce to 1..64 bytes.
crypto::Ed25519Signature prove_identity(const crypto::Ed25519KeyPair& key,
                                        std::span<const std::uint8_t> nonce);

// Strict check of a proof: canonical S, R and the key not of small order; any other signature
// length is refused.
bool verify_identity_proof(const crypto::Ed25519PublicKey& key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> signature);

}  // namespace crv::proto
