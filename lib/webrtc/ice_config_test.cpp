/*
 * Table-driven tests for parse_ice_url and validate_ice_config. Each case pairs an input with the
 * expected result, or with none for a refusal. The loop asserts success or failure first and only
 * then compares the value or the error text, so a wrong outcome stops the case before the other
 * side of the Result is read.
 */
#include "webrtc/ice_config.h"

#include <gtest/gtest.h>

namespace crv::webrtc {
namespace {

TEST(IceUrl, ParsesStunAndTurnUris) {
  struct Case {
    const char* url;
    std::optional<IceUrl> expected;  // none: refused
  };
  // The accepted rows show the defaults: stun and turn get port 3478, stuns and turns get 5349.
  // Brackets around an IPv6 host are dropped, and the scheme matches in any case. A transport
  // query is accepted only for turn and turns, and only with udp or tcp.
  const Case cases[] = {
      {"stun:stun.example.org", IceUrl{IceScheme::Stun, "stun.example.org", 3478, {}}},
      {"stun:192.0.2.1:19302", IceUrl{IceScheme::Stun, "192.0.2.1", 19302, {}}},
      {"stuns:stun.example.org", IceUrl{IceScheme::Stuns, "stun.example.org", 5349, {}}},
      {"turn:[2001:db8::1]:3479?transport=tcp",
       IceUrl{IceScheme::Turn, "2001:db8::1", 3479, "tcp"}},
      {"turns:turn.example.org?transport=udp",
       IceUrl{IceScheme::Turns, "turn.example.org", 5349, "udp"}},
      {"http://stun.example.org", std::nullopt},
      {"stun://stun.example.org", std::nullopt},
      {"stun:stun.example.org?transport=udp", std::nullopt},
      {"turn:turn.example.org?transport=sctp", std::nullopt},
      {"turn:turn.example.org?", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:host:", std::nullopt},
      {"stun:user@host", std::nullopt},
      {"turn:[::1", std::nullopt},
      {"STUN:host", IceUrl{IceScheme::Stun, "host", 3478, {}}},
      {"stun.example.org", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ice_url(c.url);
    if (c.expected) {
      // gtest builds the streamed message only on failure, so error() is read only when parsing
      // refused the URL.
      ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().text();
      EXPECT_EQ(*parsed, *c.expected) << c.url;
    } else {
      ASSERT_FALSE(parsed) << c.url;
      // Every refusal shares this prefix, whatever the cause.
      EXPECT_TRUE(parsed.error().text().starts_with("invalid ICE server URL \"")) << c.url;
    }
  }
}

TEST(IceConfig, ChecksServersThenTheRelayPolicy) {
  const IceServerConfig stun{{"stun:stun.example.org"}, "", ""};
  const IceServerConfig turn{{"stun:a.example.org", "turns:turn.example.org"}, "u", "p"};
  const IceServerConfig turn_without_credentials{{"turn:turn.example.org"}, "", ""};
  // broken has a valid first URL and an unknown scheme second, so its error names the second one.
  const IceServerConfig broken{{"stun:a", "ftp:b"}, "", ""};
  struct Case {
    const char* name;
    PeerConnectionConfig config;
    std::optional<std::string> error;
  };
  // The last case pairs a bad URL with the relay policy. The URL error wins, so servers are
  // checked before the policy.
  const Case cases[] = {
      {"no servers", {{}, IceTransportPolicy::All}, std::nullopt},
      {"stun", {{stun}, IceTransportPolicy::All}, std::nullopt},
      {"relay with turn", {{stun, turn}, IceTransportPolicy::Relay}, std::nullopt},
      {"relay without servers",
       {{}, IceTransportPolicy::Relay},
       std::string(kRelayWithoutTurnText)},
      {"relay with stun only",
       {{stun}, IceTransportPolicy::Relay},
       "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available"},
      {"turn without credentials",
       {{turn_without_credentials}, IceTransportPolicy::All},
       "TURN server \"turn:turn.example.org\" needs a username and a credential"},
      {"bad url before relay check",
       {{broken}, IceTransportPolicy::Relay},
       "invalid ICE server URL \"ftp:b\": unknown scheme"},
  };
  for (const auto& c : cases) {
    auto valid = validate_ice_config(c.config);
    if (c.error) {
      ASSERT_FALSE(valid) << c.name;
      EXPECT_EQ(valid.error().text(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(valid) << c.name << ": " << valid.error().text();
    }
  }
}

}  // namespace
}  // namespace crv::webrtc
