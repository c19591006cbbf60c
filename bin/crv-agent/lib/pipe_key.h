// The machine-mode agent's pipe identity key: an Ed25519 key whose 32-byte seed is kept in
// "pipe-key" in the data folder and whose public key is published as base64 text in
// "public/agent.pub", where clients that check ProveIdentity read it. Blocking file calls.
#pragma once

#include "base/crypto.h"
#include "base/error.h"

namespace crv {

inline constexpr const char* kPipeKeyFile = "pipe-key";
inline constexpr const char* kPublicFolder = "public";
inline constexpr const char* kAgentPubFile = "agent.pub";

// The key from "pipe-key", or a new random one written there when the file is missing,
// unreadable or not exactly 32 bytes; then makes sure "agent.pub" holds its public key
// (an identical file is not rewritten). Errors: the data folder's, "saving the pipe key",
// "creating <public folder>" or "publishing the pipe key" over the failure.
Result<crypto::Ed25519KeyPair> load_or_create_pipe_key();

}  // namespace crv
