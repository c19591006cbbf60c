// Who may ask what on the machine-wide pipe. Every interactive user may read the agent's state.
// Answering for the person at the console (the approval, the permissions and the end of a
// session, the keep-out regions) is for clients in the agent's own interactive session, whose
// desktop it shows, and for administrators and SYSTEM. Changing the device's credentials,
// pausing, installing an update or reading the service's logs is for administrators and SYSTEM
// only. Other pipes are reachable by their own user only, so everything is allowed there. Pure
// functions.
#pragma once

#include <optional>

#include "crv-proto/ipc_message.h"

namespace crv::ipc {

inline constexpr const char* kAccessDenied =
    "access denied: this request needs an administrator or SYSTEM";
// The code of the refusal of a request that answers for the console: those requests have no
// failure code of their own.
inline constexpr const char* kConsoleRequestRefused = "UNSUPPORTED";

// The failure code with which a privileged request is refused, or nullopt for the requests every
// client on the pipe may make.
std::optional<const char*> privileged_request_code(const proto::IpcBody& body);

// Whether `body` answers for the person at the console.
bool answers_for_console(const proto::IpcBody& body);

// The refusal to send instead of serving `body`, or nullopt when it may be served.
// `peer_privileged` and `peer_in_agent_session` are asked only when the answer depends on them.
template <typename PeerPrivileged, typename PeerInAgentSession>
std::optional<proto::IpcError> access_refusal(const proto::IpcBody& body, bool machine,
                                              PeerPrivileged&& peer_privileged,
                                              PeerInAgentSession&& peer_in_agent_session) {
  if (!machine) return std::nullopt;
  if (const auto code = privileged_request_code(body)) {
    if (peer_privileged()) return std::nullopt;
    return proto::IpcError{.code = *code, .message = kAccessDenied};
  }
  if (!answers_for_console(body) || peer_in_agent_session() || peer_privileged()) {
    return std::nullopt;
  }
  return proto::IpcError{.code = kConsoleRequestRefused, .message = kAccessDenied};
}

}  // namespace crv::ipc
