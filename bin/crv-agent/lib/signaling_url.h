// The signaling WebSocket's address: derived from the API base (or taken as configured) and
// read into the parts that the connection needs. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

// `signal_url` exactly as given when present; otherwise the API base with "https://" turned
// into "wss://" or "http://" into "ws://" (exact, case-sensitive prefixes; anything else is
// kept), every trailing '/' removed and "/signal" appended.
std::string derive_signaling_url(const std::optional<std::string>& signal_url,
                                 std::string_view api_url);

struct WebSocketUrl {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal; 443 for wss, 80 for ws when the URL gives none
  std::string host_header;  // the authority as the URL wrote it
  std::string target;       // path and query; "/" when the URL has no path
  bool ip_literal = false;
  // 127.0.0.0/8, ::1 or the name "localhost": the only hosts plain ws:// may reach.
  bool loopback = false;
};

// Accepts the schemes ws and wss (in any letter case); a fragment is dropped. Plain ws:// to a
// host that is not loopback is refused here, before anything is resolved: the hello carries
// the host's secret.
Result<WebSocketUrl> parse_websocket_url(std::string_view text);

}  // namespace crv
