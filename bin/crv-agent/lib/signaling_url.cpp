#include "crv-agent/lib/signaling_url.h"

#include <boost/asio/ip/address.hpp>

#include "base/strings.h"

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
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) {
      return fail("invalid URL: it contains white space or a control character");
    }
  }
  WebSocketUrl url;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("invalid URL: no scheme");
  const std::string scheme = ascii_lower(text.substr(0, scheme_end));
  if (scheme == "wss") {
    url.tls = true;
  } else if (scheme != "ws") {
    return fail("unsupported URL scheme \"" + std::string(text.substr(0, scheme_end)) + "\"");
  }

  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return fail("invalid URL: user information is not supported");
  }

  std::string_view host = authority;
  std::string_view port;
  std::optional<boost::asio::ip::address> address;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid URL: unterminated IPv6 address");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("invalid URL: bad authority");
      port = after.substr(1);
      if (port.empty()) return fail("invalid URL: empty port");
    }
    host = host.substr(1, close - 1);
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail("invalid URL: bad IPv6 address");
    address = boost::asio::ip::address(v6);
  } else {
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return fail("invalid URL: empty port");
    }
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) address = boost::asio::ip::address(v4);
  }
  if (host.empty()) return fail("invalid URL: empty host");

  if (port.empty()) {
    url.port = url.tls ? "443" : "80";
  } else {
    unsigned value = 0;
    for (const char c : port) {
      if (c < '0' || c > '9' || port.size() > 5) return fail("invalid URL: bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid URL: bad port");
    url.port = std::to_string(value);
  }

  url.host = std::string(host);
  url.host_header = std::string(authority);
  url.ip_literal = address.has_value();
  url.loopback = address ? address->is_loopback() : ascii_lower(host) == "localhost";
  const std::string_view target = rest.substr(0, rest.find('#'));
  url.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);

  if (!url.tls && !url.loopback) {
    return fail("refusing plain ws:// to " + url.host +
                ", which is not a loopback host; use wss://");
  }
  return url;
}

}  // namespace crv
