// The session-ticket messages: `SignedTicket` (the envelope whose base64 text the signaling
// server sends) and the `SessionTicket` it signs. Verification belongs to the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "crv-proto/message.h"
#include "crv-proto/permissions.h"

namespace crv::proto {

// Decoded, not used by the agent.
struct Features {
  bool support = false;
  std::int32_t max_devices = 0;
  bool operator==(const Features&) const = default;
};

struct SessionTicket {
  std::string ticket_id;
  std::string session_id;
  std::string viewer_user_id;
  std::string host_id;
  std::int32_t host_kind = 0;  // 1 device, 2 support host
  std::int32_t mode = 0;
  std::optional<Permissions> permissions;
  std::optional<Features> features;
  std::int64_t issued_at = 0;   // unix seconds
  std::int64_t expires_at = 0;  // unix seconds
  std::string kid;
  bool operator==(const SessionTicket&) const = default;
};

struct SignedTicket {
  Bytes ticket;     // the encoded SessionTicket exactly as signed
  Bytes signature;  // Ed25519
  bool operator==(const SignedTicket&) const = default;
};

template <>
struct MessageTraits<Features> {
  static constexpr const char* name = "Features";
  static constexpr auto fields = std::tuple(field(1, "support", &Features::support),
                                            field(2, "max_devices", &Features::max_devices));
};

template <>
struct MessageTraits<SessionTicket> {
  static constexpr const char* name = "SessionTicket";
  static constexpr auto fields = std::tuple(
      field(1, "ticket_id", &SessionTicket::ticket_id),
      field(2, "session_id", &SessionTicket::session_id),
      field(3, "viewer_user_id", &SessionTicket::viewer_user_id),
      field(4, "host_id", &SessionTicket::host_id),
      field(5, "host_kind", &SessionTicket::host_kind), field(6, "mode", &SessionTicket::mode),
      field(7, "permissions", &SessionTicket::permissions),
      field(8, "features", &SessionTicket::features),
      field(9, "issued_at", &SessionTicket::issued_at),
      field(10, "expires_at", &SessionTicket::expires_at), field(11, "kid", &SessionTicket::kid));
};

template <>
struct MessageTraits<SignedTicket> {
  static constexpr const char* name = "SignedTicket";
  static constexpr auto fields = std::tuple(field(1, "ticket", &SignedTicket::ticket),
                                            field(2, "signature", &SignedTicket::signature));
};

}  // namespace crv::proto
