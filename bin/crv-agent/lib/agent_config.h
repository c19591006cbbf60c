// The agent's run settings, read once from the command line and the environment at start.
// Any invalid value ends the agent before a pipe, a thread or a connection exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "crv-agent/lib/agent_args.h"
#include "crv-agent/lib/ticket_keys.h"
#include "encode/encoder_preference.h"

namespace crv {

inline constexpr const char* kAgentVersion = "0.1.7";
// The local development API server (plain HTTP on loopback).
inline constexpr const char* kDefaultApiUrl = "http://127.0.0.1:3000";

enum class AgentMode { Device, Support };
const char* to_string(AgentMode mode);

using encode::EncoderPreference;

// The settings every session receives its own copy of.
struct MediaSettings {
  std::optional<std::string> signal_url;
  float fps = 30.0f;
  std::uint32_t bitrate_kbps = 8000;
  EncoderPreference encoder = EncoderPreference::Auto;
  bool relay_only = false;
  bool audio = true;
  bool latency_stamp = false;
  bool dev_tickets = false;

  bool operator==(const MediaSettings&) const = default;
};

struct AgentConfig {
  AgentMode mode = AgentMode::Device;
  // Support mode only; device mode takes its API base from the stored credentials.
  std::string api_url;
  std::string pipe;
  std::optional<std::uint32_t> parent_pid;
  std::vector<TrustedTicketKey> ticket_keys;
  MediaSettings media;
};

// Support when some "--mode" is immediately followed by "support".
AgentMode mode_from_args(const Args& args);

// CORVANE_FPS, CORVANE_SIGNAL_URL, CORVANE_DEV, CORVANE_BITRATE_KBPS, CORVANE_ENCODER,
// CORVANE_LATENCY_STAMP, CORVANE_AUDIO, CORVANE_ICE_POLICY, in that order; the first invalid
// value is the error.
Result<MediaSettings> media_settings_from_env(const EnvLookup& env);

struct SupportOptions {
  std::string api_url;
  std::string pipe;
  std::optional<std::uint32_t> parent_pid;
};
// --api (every trailing '/' removed), --pipe (required), --parent-pid, in that order.
Result<SupportOptions> support_options_from_args(const Args& args);

// Number parsing with the agent's rules: the raw text, no white space; an optional leading '+'.
Result<float> parse_f32(std::string_view text);
Result<std::uint32_t> parse_u32(std::string_view text);

}  // namespace crv
