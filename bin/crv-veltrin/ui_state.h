// What the web UI shows about the agent: the connection, the support ID and code, a pending
// connection request and the running session. The status task folds the agent client's events
// into one UiState (fold_agent_event) and sends the whole state to the page; `vl_state` reads a
// copy. Plain values: no locking here (Shared holds the lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent-client/agent_client.h"

namespace crv::veltrin {

// The permissions as the UI sees them; `view` is always on and is not shown.
struct Permissions {
  bool control = false;
  bool clipboard = false;
  bool audio = false;
  bool operator==(const Permissions&) const = default;
};

struct HelperInfo {
  std::string email;
  std::optional<std::string> name;
  bool operator==(const HelperInfo&) const = default;
};

struct UiApproval {
  std::string session_id;
  HelperInfo helper;
  Permissions wanted;
  std::int64_t expires_at = 0;  // ms since 1970
  bool operator==(const UiApproval&) const = default;
};

struct UiSession {
  std::string session_id;
  std::optional<HelperInfo> helper;
  Permissions permissions;
  std::int64_t started_at = 0;  // ms since 1970
  bool operator==(const UiSession&) const = default;
};

struct UiState {
  // "starting", "connecting", "online", "offline" or "outdated".
  std::string_view connection = "starting";
  std::optional<std::string> support_id;
  std::optional<std::string> code;
  std::optional<std::int64_t> code_expires_at;
  std::optional<UiApproval> approval;
  std::optional<UiSession> session;
  bool operator==(const UiState&) const = default;
};

// What the status task does around one folded event, besides storing the new state.
struct UiEffects {
  bool emit = false;                // send the new state as "vl:change"
  bool report_window_rect = false;  // before folding: the agent (re)connected
  bool bring_forward = false;       // unminimise, show, focus, request attention
  std::optional<bool> always_on_top;
  bool operator==(const UiEffects&) const = default;
};

// Applies one agent event to `state` and says what else to do.
UiEffects fold_agent_event(UiState& state, const AgentEvent& event);

// The connection text of an agent status (none: the pipe connection has ended).
std::string_view connection_text(const std::optional<proto::AgentStatus>& status);

// Inserts `separator` before every third character (Unicode scalar values) but the first.
std::string group_in_threes(std::string_view text, std::string_view separator);

// A deep copy, taken while the state's lock is held.
inline UiState clone_ui_state(const UiState& state) { return state; }

// Compact JSON with every member in a fixed order and absent members as null.
std::string serialize_ui_state(const UiState& state);
std::string serialize_helper_info(const HelperInfo& helper);
std::string serialize_permissions(const Permissions& permissions);

}  // namespace crv::veltrin
