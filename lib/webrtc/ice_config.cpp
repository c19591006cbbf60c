/*
 * Parses ICE server URLs of the stun, stuns, turn and turns schemes into IceUrl values, and checks
 * a peer connection's ICE configuration with them. parse_ice_url takes the scheme, query, host and
 * port in that order and stops at the first malformed part with an Error that quotes the URL.
 * validate_ice_config parses each URL of each server, requires a username and credential for TURN
 * URLs, and rejects a relay-only policy when no TURN URL was found.
 */
#include "webrtc/ice_config.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace crv::webrtc {

namespace {

Error url_error(std::string_view url, std::string_view reason) {
  return Error("invalid ICE server URL \"" + std::string(url) + "\": " + std::string(reason));
}

// Only unreserved characters are allowed, so a host with percent escapes or sub-delimiters is
// invalid.
bool is_reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

}  // namespace

Result<IceUrl> parse_ice_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::unexpected(url_error(url, "no scheme"));
  const std::string scheme = ascii_lower(url.substr(0, colon));  // schemes ignore case
  IceUrl out;
  if (scheme == "stun") {
    out.scheme = IceScheme::Stun;
  } else if (scheme == "stuns") {
    out.scheme = IceScheme::Stuns;
  } else if (scheme == "turn") {
    out.scheme = IceScheme::Turn;
  } else if (scheme == "turns") {
    out.scheme = IceScheme::Turns;
  } else {
    return std::unexpected(url_error(url, "unknown scheme"));
  }
  const bool secure = out.scheme == IceScheme::Stuns || out.scheme == IceScheme::Turns;
  // Set before the port is parsed so an explicit port overrides it, e.g. "turns:relay.example"
  // keeps 5349.
  out.port = secure ? 5349 : 3478;

  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  // The query is cut off first so that "turn:h:3478?transport=tcp" leaves port text "3478".
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!out.is_turn()) return std::unexpected(url_error(url, "a STUN URL takes no query"));
  }
  if (rest.starts_with("//")) return std::unexpected(url_error(url, "an ICE URL has no authority"));

  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(url_error(url, "invalid host"));
    // The brackets are dropped: "[::1]:5000" gives host "::1" and port text "5000".
    out.host = rest.substr(1, close - 1);
    if (out.host.empty() || !std::ranges::all_of(out.host, is_ipv6_char) ||
        out.host.find(':') == std::string::npos) {
      return std::unexpected(url_error(url, "invalid host"));
    }
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected(url_error(url, "invalid host"));
      port_text = rest.substr(1);
      if (port_text.empty()) return std::unexpected(url_error(url, "invalid port"));
    }
  } else {
    // Splits at the first colon, so "h:1:2" gives port text "1:2", which the end-pointer check
    // below rejects.
    const auto port_colon = rest.find(':');
    out.host = rest.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = rest.substr(port_colon + 1);
      if (port_text.empty()) return std::unexpected(url_error(url, "invalid port"));
    }
    if (out.host.empty() || !std::ranges::all_of(out.host, is_reg_name_char)) {
      return std::unexpected(url_error(url, "invalid host"));
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return std::unexpected(url_error(url, "invalid port"));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  // Checking the last character catches "turn:h?", whose query is empty but was present.
  if (!query.empty() || url.back() == '?') {
    if (query == "transport=udp") {
      out.transport = "udp";
    } else if (query == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return std::unexpected(url_error(url, "invalid query"));
    }
  }
  return out;
}

Result<void> validate_ice_config(const PeerConnectionConfig& config) {
  bool any_turn = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& url : server.urls) {
      auto parsed = parse_ice_url(url);
      if (!parsed) return std::unexpected(parsed.error());
      if (parsed->is_turn()) {
        if (server.username.empty() || server.credential.empty()) {
          return fail("TURN server \"" + url + "\" needs a username and a credential");
        }
        any_turn = true;
      }
    }
  }
  // Runs after every URL has been parsed, so any URL error is reported before this one.
  if (config.ice_transport_policy == IceTransportPolicy::Relay && !any_turn) {
    return fail(std::string(kRelayWithoutTurnText));
  }
  return {};
}

}  // namespace crv::webrtc
