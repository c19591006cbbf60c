#include "crv-agent/lib/network_url.h"

#include "base/strings.h"

namespace crv {

Result<NetworkUrl> parse_network_url(std::string_view text, const UrlSyntax& syntax) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) {
      return fail("invalid URL: it contains white space or a control character");
    }
  }
  NetworkUrl url;
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("invalid URL: no scheme");
  const std::string scheme = ascii_lower(text.substr(0, scheme_end));
  if (scheme == syntax.secure_scheme) {
    url.tls = true;
  } else if (scheme != syntax.plain_scheme) {
    const std::string shown =
        syntax.scheme_as_written ? std::string(text.substr(0, scheme_end)) : scheme;
    return fail("unsupported URL scheme \"" + shown + "\"");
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
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("invalid URL: unterminated IPv6 address");
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail("invalid URL: bad authority");
      port = after.substr(1);
      if (syntax.empty_port_first && port.empty()) return fail("invalid URL: empty port");
    }
    host = host.substr(1, close - 1);
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail("invalid URL: bad IPv6 address");
    url.address = boost::asio::ip::address(v6);
  } else {
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (syntax.empty_port_first && port.empty()) return fail("invalid URL: empty port");
    }
    boost::system::error_code ec;
    const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (!ec) url.address = boost::asio::ip::address(v4);
  }
  if (host.empty()) return fail("invalid URL: empty host");
  if (!syntax.empty_port_first && authority.ends_with(':')) {
    return fail("invalid URL: empty port");
  }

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
  url.ip_literal = url.address.has_value();
  url.loopback = url.address ? url.address->is_loopback() : ascii_lower(host) == "localhost";
  const std::string_view target = rest.substr(0, rest.find('#'));
  url.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return url;
}

}  // namespace crv
