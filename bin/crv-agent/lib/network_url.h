// The URLs the agent connects to (the account API over http(s), signaling over ws(s)): read
// into the parts a connection needs, and the rule that a plain (unencrypted) scheme reaches
// loopback hosts only. Pure functions; safe on any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv {

struct NetworkUrl {
  bool tls = false;         // the secure scheme
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal; when the URL gives none, 443 (secure) or 80 (plain)
  std::string host_header;  // the authority as the URL wrote it
  std::string target;       // path and query; "/" when the URL has no path
  std::optional<boost::asio::ip::address> address;  // when the host is an IP literal
  bool ip_literal = false;                          // address.has_value()
  // 127.0.0.0/8, ::1 or the name "localhost" (any letter case): the only hosts a plain scheme
  // may reach.
  bool loopback = false;
};

struct UrlSyntax {
  std::string_view secure_scheme;  // lower case, e.g. "https"
  std::string_view plain_scheme;   // lower case, e.g. "http"
  // The callers' error reports for malformed URLs differ in two details, both pinned by
  // their tests. An unsupported scheme is quoted as written (true) or lower-cased (false).
  bool scheme_as_written = false;
  // true: a ':' with no port after it is reported where it is seen, before the host is checked.
  // false: it is reported after the host, for any authority that ends in ':'.
  bool empty_port_first = false;
};

// Schemes are matched in any letter case; user information is refused and a fragment dropped.
// No policy is applied here: the caller decides what a plain URL to a non-loopback host means.
Result<NetworkUrl> parse_network_url(std::string_view text, const UrlSyntax& syntax);

// The resolved addresses `url` may connect to (Asio resolver results). Under a plain scheme only
// loopback addresses are kept: a name that passed as loopback ("localhost") must not lead
// anywhere else.
template <typename Results>
Result<std::vector<typename Results::endpoint_type>> usable_endpoints(const NetworkUrl& url,
                                                                      const Results& results) {
  std::vector<typename Results::endpoint_type> endpoints;
  for (const auto& entry : results) {
    if (!url.tls && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) return fail(url.host + " has no usable address");
  return endpoints;
}

}  // namespace crv
