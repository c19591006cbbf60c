// The session-ticket keys this build trusts, from the key set embedded at build time:
// {"$comment": ..., "keys": [{"kid", "publicKey" (base64, 32 bytes), "dev" (optional)}]}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace crv {

struct TrustedTicketKey {
  std::string kid;
  crypto::Ed25519PublicKey public_key;
};

// The JSON text of the embedded key set.
std::string_view embedded_ticket_key_set();

// The trusted keys of `key_set` in set order; entries with "dev" true only when `dev_tickets`.
Result<std::vector<TrustedTicketKey>> parse_ticket_keys(std::string_view key_set, bool dev_tickets);
// The same for the embedded set.
Result<std::vector<TrustedTicketKey>> load_ticket_keys(bool dev_tickets);

}  // namespace crv
