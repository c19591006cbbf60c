/*
 * Verifies the base64 session ticket text that the signaling server sends and turns it into a
 * grant. It decodes the SignedTicket envelope and the SessionTicket bytes inside it, then picks
 * the trusted key by kid and checks the Ed25519 signature over those embedded bytes. Next it
 * checks the host, the host kind, the optional session and the time window. It returns a
 * TicketGrant, or a TicketError naming the first check that failed. It also converts Windows file
 * times to unix seconds for the Windows unix_now.
 */
#include "crv-agent/signaling/session_ticket.h"

#include <limits>

#include "base/base64.h"
#include "base/crypto.h"

namespace crv {
namespace {

// Subtracted from a file time before dividing by 10'000'000 (100 ns units per second); any file
// time below it maps to 0.
constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000ull;

// Only a view over the decoded bytes, so the result must not outlive `bytes`.
std::string_view as_chars(const proto::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// a + b clamped to the int64 range: a ticket's times come from the wire and may sit at the
// limits, where wrapping around would turn an expired ticket into a valid one.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    // The sign of b gives the direction of the overflow: a = max - 10 with b = 300 overflows
    // upward and yields max, so an expiry near the limit stays in the future.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

// Builds the error side of the expected result; only UntrustedKey passes a kid, and every other
// kind leaves it empty.
std::unexpected<TicketError> reject(TicketError::Kind kind, std::string kid = {}) {
  return std::unexpected(TicketError{kind, std::move(kid)});
}

}  // namespace

std::string TicketError::text() const {
  switch (kind) {
    case Kind::Malformed:
      return "ticket is not valid base64/protobuf";
    case Kind::UntrustedKey:
      return "ticket key " + kid + " is not trusted by this build";
    case Kind::BadSignature:
      return "ticket signature is invalid";
    case Kind::WrongTarget:
      return "ticket is for another host or session";
    case Kind::Expired:
      return "ticket has expired or is not yet valid";
  }
  // Reached only for a Kind value outside the enumerators; it falls back to the Malformed text, so
  // text() never returns an empty string.
  return "ticket is not valid base64/protobuf";
}

Error to_error(const TicketError& error) { return Error::with_payload(error.text(), error); }

proto::DecodeResult<proto::SignedTicket> decode_signed_ticket(std::span<const std::uint8_t> bytes) {
  return proto::decode_message<proto::SignedTicket>(proto::Input(bytes));
}

proto::DecodeResult<proto::SessionTicket> decode_session_ticket(
    std::span<const std::uint8_t> bytes) {
  return proto::decode_message<proto::SessionTicket>(proto::Input(bytes));
}

std::expected<TicketGrant, TicketError> verify_session_ticket(
    std::span<const TrustedTicketKey> trusted_keys, std::string_view ticket_text,
    std::string_view host_id, HostKind host_kind, std::optional<std::string_view> session_id,
    std::int64_t now) {
  using Kind = TicketError::Kind;
  // Each decode failure (base64, envelope or inner ticket) maps to the same Malformed kind, with
  // no detail.
  const auto raw = decode_base64(ticket_text);
  if (!raw) return reject(Kind::Malformed);
  const auto signed_ticket = proto::decode_message<proto::SignedTicket>(proto::Input(*raw));
  if (!signed_ticket) return reject(Kind::Malformed);
  const auto ticket = decode_session_ticket(signed_ticket->ticket);
  if (!ticket) return reject(Kind::Malformed);

  // Linear scan that stops at the first match, so with duplicate kids only the first entry is ever
  // tried; an empty kid matches an entry whose kid is also empty.
  const TrustedTicketKey* key = nullptr;
  for (const TrustedTicketKey& k : trusted_keys) {
    if (k.kid == ticket->kid) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) return reject(Kind::UntrustedKey, ticket->kid);
  // Checked after the key lookup: an untrusted ticket reports its kid whatever its signature.
  if (signed_ticket->signature.size() != 64) return reject(Kind::Malformed);
  // Over the bytes as received, never a re-encoding; only the first entry with this kid counts.
  if (!crypto::ed25519_verify(key->public_key, as_chars(signed_ticket->ticket),
                              as_chars(signed_ticket->signature))) {
    return reject(Kind::BadSignature);
  }

  // Runs only after the signature passes, so a badly signed ticket never reports WrongTarget; it
  // runs before the time check, so a ticket that is both expired and aimed at another host reports
  // WrongTarget.
  if (ticket->host_id != host_id || ticket->host_kind != static_cast<std::int32_t>(host_kind) ||
      (session_id && ticket->session_id != *session_id)) {
    return reject(Kind::WrongTarget);
  }
  // Both bounds widen by the skew: with expires_at 999'700 and now 1'000'000, the test 1'000'000 >
  // 1'000'000 is false and the ticket passes, while expires_at 999'699 fails.
  if (now > saturating_add(ticket->expires_at, kTicketClockSkew) ||
      saturating_add(now, kTicketClockSkew) < ticket->issued_at) {
    return reject(Kind::Expired);
  }

  // An absent permissions message grants nothing; view is read from the ticket but never carried
  // into the grant.
  const proto::Permissions permissions = ticket->permissions.value_or(proto::Permissions{});
  return TicketGrant{ticket->session_id, ticket->expires_at, permissions.control,
                     permissions.clipboard, permissions.audio};
}

std::int64_t unix_seconds_from_file_time(std::uint64_t file_time) {
  // Times before the offset give 0 rather than a negative count; the offset plus 19'000'000 gives
  // 1, because 1.9 s rounds down.
  if (file_time < kUnixEpochAsFileTime) return 0;
  return static_cast<std::int64_t>((file_time - kUnixEpochAsFileTime) / 10'000'000u);
}

}  // namespace crv
