#include "crv-agent/signaling/signaling_url.h"

#include <gtest/gtest.h>

#include "crv-agent/signaling/signaling_run.h"

namespace crv {
namespace {

TEST(SignalingUrl, DerivedFromTheApiBaseUnlessConfigured) {
  struct Case {
    std::optional<std::string> signal_url;
    std::string api_url;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.example.com///", "wss://api.example.com/signal"},
      {std::nullopt, "http://127.0.0.1:3000", "ws://127.0.0.1:3000/signal"},
      {std::nullopt, "https://api.example.com/v2/", "wss://api.example.com/v2/signal"},
      // The prefix test is exact: other spellings are kept and fail at the connect.
      {std::nullopt, "HTTPS://api.example.com", "HTTPS://api.example.com/signal"},
      {std::nullopt, "https:/", "https:/signal"},
      {std::nullopt, "ftp://x/", "ftp://x/signal"},
      {std::nullopt, "", "/signal"},
      // A configured URL is taken as it is, trailing '/' and all.
      {"wss://sig.example.com/ws/", "https://api.example.com", "wss://sig.example.com/ws/"},
      {"https://sig.example.com", "https://api.example.com", "https://sig.example.com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_signaling_url(c.signal_url, c.api_url), c.expected) << c.api_url;
  }
}

TEST(SignalingUrl, TakesTheApiUrlOfEitherKindOfCredentials) {
  AgentConfig config;
  HostCredentials device =
      host_credentials::Device{StoredCredentials{"https://dev.example.com/", "d1", "s", "pc"}};
  HostCredentials support = host_credentials::SupportHost{"http://localhost:3000", "h1", "s"};
  EXPECT_EQ(signaling_url(config, device), "wss://dev.example.com/signal");
  EXPECT_EQ(signaling_url(config, support), "ws://localhost:3000/signal");
  config.media.signal_url = "wss://override/";
  EXPECT_EQ(signaling_url(config, device), "wss://override/");
}

TEST(SignalingUrl, ReadsWebSocketUrls) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, host_header, target;
    bool loopback;
  };
  const Case cases[] = {
      {"wss://sig.example.com/signal", true, "sig.example.com", "443", "sig.example.com", "/signal",
       false},
      {"WSS://sig.example.com:8443", true, "sig.example.com", "8443", "sig.example.com:8443", "/",
       false},
      {"wss://sig.example.com/a?b=c#frag", true, "sig.example.com", "443", "sig.example.com",
       "/a?b=c", false},
      {"ws://127.0.0.1:3000/signal", false, "127.0.0.1", "3000", "127.0.0.1:3000", "/signal", true},
      {"ws://127.8.9.10/s", false, "127.8.9.10", "80", "127.8.9.10", "/s", true},
      {"ws://[::1]:3000/signal", false, "::1", "3000", "[::1]:3000", "/signal", true},
      {"ws://LocalHost:3000", false, "LocalHost", "3000", "LocalHost:3000", "/", true},
  };
  for (const auto& c : cases) {
    auto url = parse_websocket_url(c.url);
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error().text();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->loopback, c.loopback) << c.url;
  }
}

TEST(SignalingUrl, RefusesOtherSchemesAndPlainWsToOtherHosts) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://sig.example.com/signal", "unsupported URL scheme \"https\""},
      {"HTTPS://api.example.com/signal", "unsupported URL scheme \"HTTPS\""},
      {"/signal", "invalid URL: no scheme"},
      {"ws://sig.example.com/signal",
       "refusing plain ws:// to sig.example.com, which is not a loopback host; use wss://"},
      {"ws://10.0.0.1/signal",
       "refusing plain ws:// to 10.0.0.1, which is not a loopback host; use wss://"},
      {"ws://localhost.example.com/",
       "refusing plain ws:// to localhost.example.com, which is not a loopback host; use wss://"},
      {"wss://user:pw@sig.example.com/", "invalid URL: user information is not supported"},
      {"wss://sig.example.com:0/", "invalid URL: bad port"},
      {"wss://sig.example.com:65536/", "invalid URL: bad port"},
      {"wss://sig.example.com:/", "invalid URL: empty port"},
      {"wss:///signal", "invalid URL: empty host"},
      {"wss://[::1/", "invalid URL: unterminated IPv6 address"},
      {"wss://sig example.com/", "invalid URL: it contains white space or a control character"},
  };
  for (const auto& [text, error] : cases) {
    auto url = parse_websocket_url(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error().text(), error) << text;
  }
}

}  // namespace
}  // namespace crv
