#include "crv-agent/lib/ticket_keys.h"

#include "base/base64.h"
#include "base/json.h"

namespace crv {

Result<std::vector<TrustedTicketKey>> parse_ticket_keys(std::string_view key_set, bool dev_tickets) {
  auto json = parse_json(key_set, Duplicates::Reject);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("ticket key set: expected a JSON object");
  const auto keys = json->find("keys");
  if (keys == json->end() || !keys->is_array()) return fail("ticket key set: missing field `keys`");

  std::vector<TrustedTicketKey> out;
  for (const Json& entry : *keys) {
    if (!entry.is_object()) return fail("ticket key set: expected an object in `keys`");
    const auto kid = entry.find("kid");
    const auto public_key = entry.find("publicKey");
    if (kid == entry.end() || !kid->is_string()) return fail("ticket key set: missing field `kid`");
    if (public_key == entry.end() || !public_key->is_string()) {
      return fail("ticket key set: missing field `publicKey`");
    }
    bool dev = false;
    if (const auto d = entry.find("dev"); d != entry.end()) {
      if (!d->is_boolean()) return fail("ticket key set: `dev` must be a boolean");
      dev = d->get<bool>();
    }
    if (dev && !dev_tickets) continue;

    const std::string kid_text = kid->get<std::string>();
    auto bytes = decode_base64(public_key->get<std::string>());
    if (!bytes) return fail(bytes.error());
    if (bytes->size() != 32) return fail("ticket key " + kid_text + " is not 32 bytes");
    auto key = crypto::ed25519_public_key(*bytes);
    if (!key) return fail(key.error());
    out.push_back({kid_text, *key});
  }
  return out;
}

Result<std::vector<TrustedTicketKey>> load_ticket_keys(bool dev_tickets) {
  return parse_ticket_keys(embedded_ticket_key_set(), dev_tickets);
}

}  // namespace crv
