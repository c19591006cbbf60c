#include "crv-agent/lib/network_url.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

namespace crv {
namespace {

constexpr UrlSyntax kHttp{"https", "http", /*scheme_as_written=*/false,
                          /*empty_port_first=*/false};
constexpr UrlSyntax kWs{"wss", "ws", /*scheme_as_written=*/true, /*empty_port_first=*/true};

// The error details in which the two syntaxes differ; the callers' own tests pin only some.
TEST(NetworkUrl, ErrorDetailsFollowTheSyntax) {
  struct Case {
    const UrlSyntax* syntax;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {&kHttp, "FTP://x/", "unsupported URL scheme \"ftp\""},
      {&kWs, "FTP://x/", "unsupported URL scheme \"FTP\""},
      {&kHttp, "http://:/", "invalid URL: empty host"},
      {&kWs, "ws://:/", "invalid URL: empty port"},
      {&kHttp, "http://[zz]:/", "invalid URL: bad IPv6 address"},
      {&kWs, "ws://[zz]:/", "invalid URL: empty port"},
      {&kHttp, "http://[::1]:80:/", "invalid URL: empty port"},
      {&kWs, "ws://[::1]:80:/", "invalid URL: bad port"},
  };
  for (const auto& c : cases) {
    auto url = parse_network_url(c.url, *c.syntax);
    ASSERT_FALSE(url.has_value()) << c.url;
    EXPECT_EQ(url.error().text(), c.error) << c.url;
  }
}

TEST(NetworkUrl, PlainSchemesKeepOnlyLoopbackEndpoints) {
  using tcp = boost::asio::ip::tcp;
  struct Entry {
    tcp::endpoint address;
    [[nodiscard]] tcp::endpoint endpoint() const { return address; }
  };
  struct Results : std::vector<Entry> {
    using endpoint_type = tcp::endpoint;
  };
  const auto at = [](const char* ip) {
    return Entry{tcp::endpoint(boost::asio::ip::make_address(ip), 80)};
  };
  const Results results{{at("10.0.0.1"), at("127.0.0.1"), at("::1")}};

  NetworkUrl url;
  url.host = "localhost";
  auto plain = usable_endpoints(url, results);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->size(), 2u);
  url.tls = true;
  auto secure = usable_endpoints(url, results);
  ASSERT_TRUE(secure.has_value());
  EXPECT_EQ(secure->size(), 3u);

  url.tls = false;
  auto none = usable_endpoints(url, Results{{at("10.0.0.1")}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "localhost has no usable address");
}

}  // namespace
}  // namespace crv
