// Who may ask what on the machine-wide pipe: every interactive user may read the agent's state
// and answer the approval prompt, but changing the device's credentials, pausing, installing an
// update or reading the service's logs is for administrators and SYSTEM only. Other pipes are
// reachable by their own user only, so everything is allowed there. Pure functions.
#pragma once

#include <optional>

#include "crv-proto/ipc_message.h"

namespace crv::ipc {

inline constexpr const char* kAccessDenied =
    "access denied: this request needs an administrator or SYSTEM";

// The failure code with which a privileged request is refused, or nullopt for the requests every
// client on the pipe may make.
std::optional<const char*> privileged_request_code(const proto::IpcBody& body);

// The refusal to send instead of serving `body`, or nullopt when it may be served.
// `peer_privileged` is asked only when the answer depends on it.
template <typename PeerPrivileged>
std::optional<proto::IpcError> access_refusal(const proto::IpcBody& body, bool machine,
                                              PeerPrivileged&& peer_privileged) {
  if (!machine) return std::nullopt;
  const auto code = privileged_request_code(body);
  if (!code || peer_privileged()) return std::nullopt;
  return proto::IpcError{.code = *code, .message = kAccessDenied};
}

}  // namespace crv::ipc
