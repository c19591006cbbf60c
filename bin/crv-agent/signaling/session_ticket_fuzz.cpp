// Fuzz target: any bytes as ticket text, as an encoded SignedTicket and as an encoded
// SessionTicket. The last is signed here with a fixed key, so the checks past the signature (target
// and time window, with hostile times at the int64 limits) are reached and compared with a
// 128-bit reference computation. The key is fixed so that the signed seed tickets stay valid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/crypto.h"
#include "crv-agent/signaling/session_ticket.h"

namespace {

using namespace crv;
using proto::SessionTicket;
using proto::SignedTicket;
using Kind = TicketError::Kind;

const crypto::Ed25519KeyPair& fuzz_key() {
  static const crypto::Ed25519KeyPair key = [] {
    crypto::Ed25519Seed seed;
    seed.fill(0x5a);
    return crypto::Ed25519KeyPair::from_seed(seed);
  }();
  return key;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "session_ticket_fuzz: %s\n", what);
  std::abort();
}

std::string_view chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

__extension__ typedef __int128 Wide;  // wide enough that the reference never overflows

bool reference_in_window(const SessionTicket& t, std::int64_t now) {
  const Wide n = now;
  return n <= Wide{t.expires_at} + kTicketClockSkew && n + kTicketClockSkew >= Wide{t.issued_at};
}

// A ticket signed with a trusted key: only the target and the time window may refuse it.
void check_signed(const SessionTicket& ticket, std::span<const std::uint8_t> ticket_bytes,
                  std::string_view host_id, HostKind kind, std::int64_t now) {
  const auto sig = fuzz_key().sign(chars(ticket_bytes));
  const SignedTicket envelope{proto::Bytes(ticket_bytes.begin(), ticket_bytes.end()),
                              proto::Bytes(sig.begin(), sig.end())};
  const std::string text = base64_encode(chars(proto::encode_message(envelope)));
  const std::vector<TrustedTicketKey> keys = {{ticket.kid, fuzz_key().public_key()}};
  const auto r = verify_session_ticket(keys, text, host_id, kind, ticket.session_id, now);

  const bool on_target =
      ticket.host_id == host_id && ticket.host_kind == static_cast<std::int32_t>(kind);
  if (!on_target) {
    if (r || r.error().kind != Kind::WrongTarget) fail("a ticket for another host was not refused");
    return;
  }
  if (!reference_in_window(ticket, now)) {
    if (r || r.error().kind != Kind::Expired) fail("a ticket outside its window was not refused");
    return;
  }
  if (!r) fail("a valid signed ticket was refused");
  const proto::Permissions p = ticket.permissions.value_or(proto::Permissions{});
  const TicketGrant expected{ticket.session_id, ticket.expires_at, p.control, p.clipboard, p.audio};
  if (!(*r == expected)) fail("the grant differs from the ticket");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const std::vector<TrustedTicketKey> keys = {{"k1", fuzz_key().public_key()}};
  constexpr std::int64_t kNow = 1'000'000;

  // 1. The input as ticket text.
  const auto as_text =
      verify_session_ticket(keys, chars(input), "host-1", HostKind::Device, "s-1", kNow);
  if (!as_text && as_text.error().text().empty()) fail("empty error text");

  // 2. The input as an encoded SignedTicket; what fails to decode must be Malformed.
  const auto as_envelope = verify_session_ticket(keys, base64_encode(chars(input)), "host-1",
                                                 HostKind::SupportHost, std::nullopt, kNow);
  const auto envelope = decode_signed_ticket(input);
  if (!envelope && (as_envelope || as_envelope.error().kind != Kind::Malformed)) {
    fail("an undecodable SignedTicket was not Malformed");
  }

  // 3. The input as an encoded SessionTicket, signed here.
  const auto ticket = decode_session_ticket(input);
  if (!ticket) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t nows[] = {kNow,
                               kMin,
                               kMax,
                               ticket->expires_at,
                               ticket->issued_at,
                               ticket->expires_at > kMax - 300 ? kMax : ticket->expires_at + 300,
                               ticket->issued_at < kMin + 300 ? kMin : ticket->issued_at - 300};
  const HostKind kind = ticket->host_kind == 1 ? HostKind::Device : HostKind::SupportHost;
  for (std::int64_t now : nows) check_signed(*ticket, input, ticket->host_id, kind, now);
  check_signed(*ticket, input, "host-1", HostKind::Device, kNow);
  return 0;
}
