#include "crv-agent/signaling/signaling_url.h"

namespace crv {

std::string derive_signaling_url(const std::optional<std::string>& signal_url,
                                 std::string_view api_url) {
  if (signal_url) return *signal_url;
  std::string url;
  if (api_url.starts_with("https://")) {
    url = "wss://" + std::string(api_url.substr(8));
  } else if (api_url.starts_with("http://")) {
    url = "ws://" + std::string(api_url.substr(7));
  } else {
    url = std::string(api_url);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/signal";
}

Result<WebSocketUrl> parse_websocket_url(std::string_view text) {
  static constexpr UrlSyntax kWebSocket{"wss", "ws", /*scheme_as_written=*/true,
                                        /*empty_port_first=*/true};
  auto url = parse_network_url(text, kWebSocket);
  if (!url) return url;
  if (!url->tls && !url->loopback) {
    return fail("refusing plain ws:// to " + url->host +
                ", which is not a loopback host; use wss://");
  }
  return url;
}

}  // namespace crv
