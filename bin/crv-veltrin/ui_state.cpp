/*
 * Folds agent client events into a UiState and writes that state as compact JSON for the page.
 * `fold_agent_event` visits the event variant, updates the matching fields and returns the
 * UiEffects the caller should apply. Small helpers group the support ID and code in threes,
 * convert seconds to milliseconds and map proto permissions. The serializers build the JSON text
 * by hand through `put_key` and `put_string`, so key order is fixed and absent members are written
 * as null.
 */
#include "crv-veltrin/ui_state.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.h"

namespace crv::veltrin {
namespace {

constexpr std::int64_t kMillisPerSecond = 1000;

// Seconds to milliseconds; wraps like the signed 64-bit product it stands for instead of
// being undefined for absurd inputs.
std::int64_t to_millis(std::int64_t seconds) {
  // Multiplies as unsigned, which wraps modulo 2^64, then casts back; e.g. 90 becomes 90000.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) *
                                   static_cast<std::uint64_t>(kMillisPerSecond));
}

Permissions from_proto(const std::optional<proto::Permissions>& p) {
  // An absent value gives all three flags false.
  if (!p) return {};
  return {p->control, p->clipboard, p->audio};
}

HelperInfo helper_from(const proto::ViewerInfo& viewer) {
  HelperInfo helper{viewer.email, std::nullopt};
  // An empty display name leaves `name` null.
  if (!viewer.display_name.empty()) helper.name = viewer.display_name;
  return helper;
}

void put_string(std::string& out, std::string_view text) {
  // `dump` adds quotes and escapes, and replaces invalid UTF-8 instead of throwing.
  out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename T, typename Write>
void put_optional(std::string& out, const std::optional<T>& value, Write write) {
  if (value) {
    write(out, *value);
  } else {
    out += "null";
  }
}

// Only the first key of an object omits the leading comma.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  put_string(out, key);
  out += ':';
}

void put_int(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace

std::string_view connection_text(const std::optional<proto::AgentStatus>& status) {
  if (!status) return "starting";
  // Checked before the connection value, so "outdated" wins over any connection state.
  if (status->update_required) return "outdated";
  // 3 maps to "online" and 2 to "connecting"; every other value is "offline".
  if (status->connection == 3) return "online";
  if (status->connection == 2) return "connecting";
  return "offline";
}

std::string group_in_threes(std::string_view text, std::string_view separator) {
  std::string out;
  out.reserve(text.size() + text.size() / 3 * separator.size());
  std::size_t index = 0;
  for (const char c : text) {
    // A continuation byte belongs to the character already counted.
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_character) {
      // For example, "123456" with "-" gives "123-456", and "1234567" gives "123-456-7".
      if (index != 0 && index % 3 == 0) out += separator;
      ++index;
    }
    out += c;
  }
  return out;
}

UiEffects fold_agent_event(UiState& state, const AgentEvent& event) {
  return std::visit(
      [&state](const auto& e) -> UiEffects {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, agent_event::Status>) {
          state.connection = connection_text(e.status);
          // The window rect is reported only when a status is present.
          return {.emit = true, .report_window_rect = e.status.has_value()};
        } else if constexpr (std::is_same_v<E, agent_event::SupportState>) {
          state.support_id = group_in_threes(e.support_id, " ");
          state.code = group_in_threes(e.code, "-");
          state.code_expires_at = to_millis(e.expires_at);
          return {.emit = true};
        } else if constexpr (std::is_same_v<E, agent_event::ApprovalRequest>) {
          // An empty session id clears any pending approval.
          if (e.session_id.empty()) {
            state.approval.reset();
            return {.emit = true};
          }
          state.approval =
              UiApproval{e.session_id, e.viewer ? helper_from(*e.viewer) : HelperInfo{},
                         from_proto(e.wanted), to_millis(e.expires_at)};
          return {.emit = true, .bring_forward = true};
        } else if constexpr (std::is_same_v<E, agent_event::ActiveSessions>) {
          if (e.sessions.empty()) {
            state.session.reset();
            // With no sessions, always-on-top stays on only while an approval is pending.
            return {.emit = true, .always_on_top = state.approval.has_value()};
          }
          // Only the first listed session is shown.
          const auto& first = e.sessions.front();
          state.session =
              UiSession{first.session_id,
                        first.viewer ? std::optional(helper_from(*first.viewer)) : std::nullopt,
                        from_proto(first.permissions), to_millis(first.started_at)};
          return {.emit = true, .always_on_top = true};
        } else {
          // Every other variant alternative fails to compile here, so a new event type must be
          // handled above.
          static_assert(std::is_same_v<E, agent_event::IdentityCheckFailed>);
          // Nothing to emit or change.
          return {};
        }
      },
      event);
}

// Keys in the order control, clipboard, audio; booleans are written as literals.
std::string serialize_permissions(const Permissions& p) {
  std::string out = "{";
  put_key(out, "control", true);
  out += p.control ? "true" : "false";
  put_key(out, "clipboard");
  out += p.clipboard ? "true" : "false";
  put_key(out, "audio");
  out += p.audio ? "true" : "false";
  return out + "}";
}

std::string serialize_helper_info(const HelperInfo& helper) {
  std::string out = "{";
  put_key(out, "email", true);
  put_string(out, helper.email);
  put_key(out, "name");
  put_optional(out, helper.name, put_string);
  return out + "}";
}

std::string serialize_ui_state(const UiState& state) {
  std::string out = "{";
  // This key order is what the page receives and what the tests compare against.
  put_key(out, "connection", true);
  put_string(out, state.connection);
  put_key(out, "supportId");
  put_optional(out, state.support_id, put_string);
  put_key(out, "code");
  put_optional(out, state.code, put_string);
  put_key(out, "codeExpiresAt");
  put_optional(out, state.code_expires_at, put_int);
  put_key(out, "approval");
  put_optional(out, state.approval, [](std::string& o, const UiApproval& a) {
    o += '{';
    put_key(o, "sessionId", true);
    put_string(o, a.session_id);
    put_key(o, "helper");
    o += serialize_helper_info(a.helper);
    put_key(o, "wanted");
    o += serialize_permissions(a.wanted);
    put_key(o, "expiresAt");
    put_int(o, a.expires_at);
    o += '}';
  });
  put_key(out, "session");
  put_optional(out, state.session, [](std::string& o, const UiSession& s) {
    o += '{';
    put_key(o, "sessionId", true);
    put_string(o, s.session_id);
    put_key(o, "helper");
    // Unlike the approval's helper, a session's helper may be written as null.
    put_optional(o, s.helper,
                 [](std::string& h, const HelperInfo& i) { h += serialize_helper_info(i); });
    put_key(o, "permissions");
    o += serialize_permissions(s.permissions);
    put_key(o, "startedAt");
    put_int(o, s.started_at);
    o += '}';
  });
  return out + "}";
}

}  // namespace crv::veltrin
