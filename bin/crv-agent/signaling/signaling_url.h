// The signaling WebSocket's address: derived from the API base (or taken as configured) and
// read into the parts that the connection needs. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crv-agent/lib/network_url.h"

namespace crv {

// `signal_url` exactly as given when present; otherwise the API base with "https://" turned
// into "wss://" or "http://" into "ws://" (exact, case-sensitive prefixes; anything else is
// kept), every trailing '/' removed and "/signal" appended.
std::string derive_signaling_url(const std::optional<std::string>& signal_url,
                                 std::string_view api_url);

using WebSocketUrl = NetworkUrl;

// Accepts the schemes ws and wss (in any letter case); a fragment is dropped. Plain ws:// to a
// host that is not loopback is refused here, before anything is resolved: the hello carries
// the host's secret.
Result<WebSocketUrl> parse_websocket_url(std::string_view text);

}  // namespace crv
