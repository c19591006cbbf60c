#include "crv-agent/lib/agent_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace crv {
namespace {

EnvLookup table(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AgentConfig, DefaultsWithEmptyEnvironment) {
  auto s = media_settings_from_env(table({}));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, MediaSettings{});
  EXPECT_EQ(s->fps, 30.0f);
  EXPECT_EQ(s->bitrate_kbps, 8000u);
  EXPECT_TRUE(s->audio);
}

TEST(AgentConfig, EnvironmentValues) {
  struct Case {
    const char* name;
    const char* value;
    void (*check)(const MediaSettings&);
  };
  const Case cases[] = {
      {"CORVANE_FPS", "30.5", [](const MediaSettings& s) { EXPECT_EQ(s.fps, 30.5f); }},
      {"CORVANE_FPS", "1e1", [](const MediaSettings& s) { EXPECT_EQ(s.fps, 10.0f); }},
      {"CORVANE_FPS", "+60", [](const MediaSettings& s) { EXPECT_EQ(s.fps, 60.0f); }},
      {"CORVANE_FPS", "", [](const MediaSettings& s) { EXPECT_EQ(s.fps, 30.0f); }},
      {"CORVANE_BITRATE_KBPS", "+2500", [](const MediaSettings& s) { EXPECT_EQ(s.bitrate_kbps, 2500u); }},
      {"CORVANE_BITRATE_KBPS", "0", [](const MediaSettings& s) { EXPECT_EQ(s.bitrate_kbps, 0u); }},
      {"CORVANE_BITRATE_KBPS", "4294967295", [](const MediaSettings& s) { EXPECT_EQ(s.bitrate_kbps, 4294967295u); }},
      {"CORVANE_ENCODER", "HW", [](const MediaSettings& s) { EXPECT_EQ(s.encoder, EncoderPreference::Hardware); }},
      {"CORVANE_ENCODER", "mf", [](const MediaSettings& s) { EXPECT_EQ(s.encoder, EncoderPreference::Hardware); }},
      {"CORVANE_ENCODER", "OpenH264", [](const MediaSettings& s) { EXPECT_EQ(s.encoder, EncoderPreference::Software); }},
      {"CORVANE_ENCODER", "   ", [](const MediaSettings& s) { EXPECT_EQ(s.encoder, EncoderPreference::Auto); }},
      {"CORVANE_AUDIO", "00", [](const MediaSettings& s) { EXPECT_TRUE(s.audio); }},
      {"CORVANE_AUDIO", "false", [](const MediaSettings& s) { EXPECT_TRUE(s.audio); }},
      {"CORVANE_AUDIO", "0", [](const MediaSettings& s) { EXPECT_FALSE(s.audio); }},
      {"CORVANE_DEV", "true", [](const MediaSettings& s) { EXPECT_FALSE(s.dev_tickets); }},
      {"CORVANE_DEV", " 1", [](const MediaSettings& s) { EXPECT_FALSE(s.dev_tickets); }},
      {"CORVANE_DEV", "1", [](const MediaSettings& s) { EXPECT_TRUE(s.dev_tickets); }},
      {"CORVANE_LATENCY_STAMP", "1", [](const MediaSettings& s) { EXPECT_TRUE(s.latency_stamp); }},
      {"CORVANE_ICE_POLICY", "RELAY", [](const MediaSettings& s) { EXPECT_FALSE(s.relay_only); }},
      {"CORVANE_ICE_POLICY", "relay", [](const MediaSettings& s) { EXPECT_TRUE(s.relay_only); }},
      {"CORVANE_SIGNAL_URL", " ws://x/ ", [](const MediaSettings& s) { EXPECT_EQ(s.signal_url, " ws://x/ "); }},
      {"CORVANE_SIGNAL_URL", "  ", [](const MediaSettings& s) { EXPECT_EQ(s.signal_url, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto s = media_settings_from_env(table({{c.name, c.value}}));
    ASSERT_TRUE(s) << s.error().text();
    c.check(*s);
  }
}

TEST(AgentConfig, InvalidEnvironmentValues) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"CORVANE_FPS", " 30"}}, "invalid float literal"},
      {{{"CORVANE_FPS", "thirty"}}, "invalid float literal"},
      {{{"CORVANE_FPS", "+-5"}}, "invalid float literal"},
      {{{"CORVANE_FPS", "0.5"}}, "CORVANE_FPS must be between 1 and 60"},
      {{{"CORVANE_FPS", "61"}}, "CORVANE_FPS must be between 1 and 60"},
      {{{"CORVANE_FPS", "NaN"}}, "CORVANE_FPS must be between 1 and 60"},
      {{{"CORVANE_FPS", "inf"}}, "CORVANE_FPS must be between 1 and 60"},
      {{{"CORVANE_FPS", "1e400"}}, "CORVANE_FPS must be between 1 and 60"},
      {{{"CORVANE_BITRATE_KBPS", "4294967296"}}, "number too large to fit in target type"},
      {{{"CORVANE_BITRATE_KBPS", "-1"}}, "invalid digit found in string"},
      {{{"CORVANE_BITRATE_KBPS", " 1"}}, "invalid digit found in string"},
      {{{"CORVANE_BITRATE_KBPS", "+"}}, "cannot parse integer from empty string"},
      {{{"CORVANE_ENCODER", " hw"}}, "unknown encoder ' hw' (expected auto, hardware or software)"},
      {{{"CORVANE_ENCODER", "NVENC"}}, "unknown encoder 'nvenc' (expected auto, hardware or software)"},
      // The first invalid variable wins, in reading order.
      {{{"CORVANE_ENCODER", "x"}, {"CORVANE_FPS", "99"}}, "CORVANE_FPS must be between 1 and 60"},
  };
  for (const auto& [env, error] : cases) {
    auto s = media_settings_from_env(table(env));
    ASSERT_FALSE(s) << error;
    EXPECT_EQ(s.error().text(), error);
  }
}

TEST(AgentConfig, ModeAndSupportOptions) {
  EXPECT_EQ(mode_from_args({}), AgentMode::Device);
  EXPECT_EQ(mode_from_args({"--mode", "device", "--mode", "support"}), AgentMode::Support);
  EXPECT_EQ(mode_from_args({"--mode", "Support"}), AgentMode::Device);
  EXPECT_EQ(mode_from_args({"--mode"}), AgentMode::Device);

  auto o = support_options_from_args({"--api", "https://api.example///", "--pipe", "p", "--parent-pid", "+42"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->api_url, "https://api.example");
  EXPECT_EQ(o->pipe, "p");
  EXPECT_EQ(o->parent_pid, 42u);

  o = support_options_from_args({"--pipe", "--api"});  // a value is taken as it is
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pipe, "--api");
  EXPECT_EQ(o->api_url, "http://127.0.0.1:3000");
  EXPECT_EQ(o->parent_pid, std::nullopt);

  const std::pair<Args, const char*> errors[] = {
      {{"--mode", "support"}, "--pipe is required in support mode"},
      {{"--api", "x", "--pipe"}, "--pipe is required in support mode"},
      {{"--pipe", "p", "--parent-pid", ""}, "cannot parse integer from empty string"},
      {{"--pipe", "p", "--parent-pid", "12a"}, "invalid digit found in string"},
  };
  for (const auto& [args, error] : errors) {
    auto r = support_options_from_args(args);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().text(), error);
  }
}

TEST(TicketKeys, EmbeddedSetHonoursTheDevRule) {
  auto release = load_ticket_keys(false);
  ASSERT_TRUE(release) << release.error().text();
  ASSERT_EQ(release->size(), 1u);
  auto dev = load_ticket_keys(true);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->size(), 2u);
  EXPECT_EQ((*dev)[0].kid, (*release)[0].kid);  // set order kept
}

TEST(TicketKeys, KeySetErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"keys":[{"kid":"short","publicKey":"AAAA"}]})", "ticket key short is not 32 bytes"},
      {R"({"keys":[{"kid":"b","publicKey":"AAAA\n"}]})", "Invalid byte 10, offset 4."},
  };
  for (const auto& [set, error] : cases) {
    auto r = parse_ticket_keys(set, true);
    ASSERT_FALSE(r) << set;
    EXPECT_EQ(r.error().text(), error);
  }
  EXPECT_FALSE(parse_ticket_keys("{\"keys\": [", true));
  // 32 bytes that are not a point on the curve.
  const std::string not_a_point = R"({"keys":[{"kid":"x","publicKey":"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]})";
  auto r = parse_ticket_keys(not_a_point, false);
  ASSERT_FALSE(r);
  // A dev entry is dropped before its key is looked at.
  EXPECT_TRUE(parse_ticket_keys(R"({"$comment":"c","keys":[{"kid":"d","publicKey":"!","dev":true}]})", false));
  EXPECT_TRUE(parse_ticket_keys(R"({"keys":[]})", false)->empty());
}

}  // namespace
}  // namespace crv
