// Session tickets: the signed permission for one remote session that the signaling server hands
// over with session.ready and session.ticket. verify_session_ticket is pure computation (no I/O,
// no logging, no shared state) and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crv-agent/lib/ticket_keys.h"
#include "crv-proto/ticket_messages.h"

namespace crv {

enum class HostKind : std::int32_t { Device = 1, SupportHost = 2 };

// What a valid ticket grants: the session's upper bound of permissions and its expiry.
struct TicketGrant {
  std::string session_id;
  std::int64_t expires_at = 0;  // unix seconds, without skew
  bool control = false;
  bool clipboard = false;
  bool audio = false;
  bool operator==(const TicketGrant&) const = default;
};

struct TicketError {
  enum class Kind { Malformed, UntrustedKey, BadSignature, WrongTarget, Expired };
  Kind kind;
  std::string kid;  // UntrustedKey only

  // The fixed text of the variant ("ticket key <kid> is not trusted by this build", ...).
  [[nodiscard]] std::string text() const;
  bool operator==(const TicketError&) const = default;
};

// The ticket error as an error of the generic chain (its text; the TicketError as payload).
Error to_error(const TicketError& error);

// Tolerated clock difference between the server and this machine, on both sides of the window.
inline constexpr std::int64_t kTicketClockSkew = 300;

// Checks, in order: base64, SignedTicket, SessionTicket, trusted kid, signature length,
// signature, target, time window. `session_id` is compared only when given.
std::expected<TicketGrant, TicketError> verify_session_ticket(
    std::span<const TrustedTicketKey> trusted_keys, std::string_view ticket_text,
    std::string_view host_id, HostKind host_kind, std::optional<std::string_view> session_id,
    std::int64_t now);

proto::DecodeResult<proto::SignedTicket> decode_signed_ticket(std::span<const std::uint8_t> bytes);
proto::DecodeResult<proto::SessionTicket> decode_session_ticket(
    std::span<const std::uint8_t> bytes);

// The current time in whole unix seconds from the precise system clock, rounded down; a clock
// before 1970 gives 0.
std::int64_t unix_now();
// Windows file time (100 ns units since 1601) in whole unix seconds, as unix_now computes it.
std::int64_t unix_seconds_from_file_time(std::uint64_t file_time);

}  // namespace crv
