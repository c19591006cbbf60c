// The ICE part of a peer connection's configuration, and the checks every stack applies to it
// before building a peer connection: each server URL must be a STUN (RFC 7064) or TURN
// (RFC 7065) URI, TURN needs credentials, and a relay-only policy needs a TURN server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::webrtc {

struct IceServerConfig {
  std::vector<std::string> urls;
  std::string username;    // empty when none was given
  std::string credential;  // empty when none was given

  bool operator==(const IceServerConfig&) const = default;
};

enum class IceTransportPolicy { All, Relay };

struct PeerConnectionConfig {
  std::vector<IceServerConfig> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::All;

  bool operator==(const PeerConnectionConfig&) const = default;
};

enum class IceScheme { Stun, Stuns, Turn, Turns };

struct IceUrl {
  IceScheme scheme = IceScheme::Stun;
  std::string host;                      // an IPv6 address without its brackets
  std::uint16_t port = 0;                // the scheme's default when the URL names none
  std::optional<std::string> transport;  // TURN only: "udp" or "tcp"

  [[nodiscard]] bool is_turn() const {
    return scheme == IceScheme::Turn || scheme == IceScheme::Turns;
  }
  bool operator==(const IceUrl&) const = default;
};

Result<IceUrl> parse_ice_url(std::string_view url);

inline constexpr std::string_view kRelayWithoutTurnText =
    "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available";

// The first problem of the configuration, in server and URL order; the relay-only check last.
Result<void> validate_ice_config(const PeerConnectionConfig& config);

}  // namespace crv::webrtc
