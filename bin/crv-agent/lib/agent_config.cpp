/*
 * Parses the agent's settings from arguments and the environment into plain values, failing on the
 * first bad one. setting() treats unset and blank variables alike, and parse_f32 and parse_u32
 * apply the agent's number rules. media_settings_from_env and support_options_from_args build
 * their structs from these, returning the error text on failure.
 */
#include "crv-agent/lib/agent_config.h"

#include <charconv>
#include <cfloat>
#include <cmath>

#include "base/strings.h"

namespace crv {
namespace {

// The value when the variable is set and not blank.
std::optional<std::string> setting(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || is_blank(*value)) return std::nullopt;
  return value;
}

}  // namespace

const char* to_string(AgentMode mode) { return mode == AgentMode::Support ? "support" : "device"; }

AgentMode mode_from_args(const Args& args) {
  // Every pair is checked, not just the first --mode, so "--mode device --mode support" gives
  // Support. Any other value, or --mode as the last argument, gives Device.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--mode" && args[i + 1] == "support") return AgentMode::Support;
  }
  return AgentMode::Device;
}

Result<float> parse_f32(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes no leading '+', a float literal may have one (but only one sign).
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('+') || digits.starts_with('-')) return fail("invalid float literal");
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                         std::chars_format::general);
  // Rejects trailing text such as "1.5x", an empty string and other from_chars errors. Only
  // out-of-range passes on to the infinity handling below.
  if (end != digits.data() + digits.size() || digits.empty() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return fail("invalid float literal");
  }
  // Literals beyond the float range round to infinity (or zero), as a float parse does.
  if (ec == std::errc::result_out_of_range || std::fabs(value) > FLT_MAX) {
    const auto e = digits.find_first_of("eE");
    // Only an underflowing literal with a negative exponent becomes zero: "1e-400" gives 0.
    // "1e400" and "1e39" (in double range but above FLT_MAX) give infinity with the literal's
    // sign.
    const bool tiny = ec == std::errc::result_out_of_range && e != std::string_view::npos &&
                      e + 1 < digits.size() && digits[e + 1] == '-';
    if (tiny) return 0.0f;
    return digits.starts_with('-') ? -INFINITY : INFINITY;
  }
  return static_cast<float>(value);
}

Result<std::uint32_t> parse_u32(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("cannot parse integer from empty string");
  // This check runs before from_chars, so a sign, a space or any other character gives the digit
  // error. A lone "+" gives the empty error instead.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail("invalid digit found in string");
  }
  return value;
}

Result<MediaSettings> media_settings_from_env(const EnvLookup& env) {
  MediaSettings s;
  if (auto fps = setting(env, "CORVANE_FPS")) {
    auto value = parse_f32(*fps);
    if (!value) return fail(value.error());
    // Written negated so that NaN, which fails both comparisons, is rejected too; "inf" fails the
    // upper bound.
    if (!(*value >= 1.0f && *value <= 60.0f)) return fail("CORVANE_FPS must be between 1 and 60");
    s.fps = *value;
  }
  s.signal_url = setting(env, "CORVANE_SIGNAL_URL");
  // Only the exact value "1" turns these on, while audio below stays on unless it is exactly "0".
  s.dev_tickets = setting(env, "CORVANE_DEV") == "1";
  if (auto kbps = setting(env, "CORVANE_BITRATE_KBPS")) {
    auto value = parse_u32(*kbps);
    if (!value) return fail(value.error());
    s.bitrate_kbps = *value;
  }
  if (auto encoder = setting(env, "CORVANE_ENCODER")) {
    // Matched case-insensitively, so "HW" selects Hardware; the error quotes the lowered text.
    const std::string e = ascii_lower(*encoder);
    if (e == "auto") {
      s.encoder = EncoderPreference::Auto;
    } else if (e == "hardware" || e == "hw" || e == "mf") {
      s.encoder = EncoderPreference::Hardware;
    } else if (e == "software" || e == "openh264" || e == "sw") {
      s.encoder = EncoderPreference::Software;
    } else {
      return fail("unknown encoder '" + e + "' (expected auto, hardware or software)");
    }
  }
  s.latency_stamp = setting(env, "CORVANE_LATENCY_STAMP") == "1";
  s.audio = setting(env, "CORVANE_AUDIO") != "0";
  s.relay_only = setting(env, "CORVANE_ICE_POLICY") == "relay";
  return s;
}

Result<SupportOptions> support_options_from_args(const Args& args) {
  SupportOptions o;
  o.api_url = option_value(args, "--api").value_or(kDefaultApiUrl);
  while (!o.api_url.empty() && o.api_url.back() == '/') o.api_url.pop_back();
  auto pipe = option_value(args, "--pipe");
  // A --pipe with no value after it fails here as well.
  if (!pipe) return fail("--pipe is required in support mode");
  o.pipe = *pipe;
  if (auto pid = option_value(args, "--parent-pid")) {
    auto value = parse_u32(*pid);
    if (!value) return fail(value.error());
    o.parent_pid = *value;
  }
  return o;
}

}  // namespace crv
