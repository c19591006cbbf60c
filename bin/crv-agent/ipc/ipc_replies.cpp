#include "crv-agent/ipc/ipc_replies.h"

#include <utility>

namespace crv::ipc {

proto::IpcBody ipc_error(std::string code, std::string message) {
  return proto::IpcError{.code = std::move(code), .message = std::move(message)};
}

proto::AgentStatus to_proto(const AgentStatus& status) {
  return proto::AgentStatus{
      .agent_version = status.agent_version,
      .mode = static_cast<std::int32_t>(status.mode),
      .connection = static_cast<std::int32_t>(status.connection),
      .registered = status.registered,
      .device_id = status.device_id,
      .in_session = status.in_session,
      .paused = status.paused,
      .service = status.service,
      .update_required = status.update_required,
  };
}

proto::AgentStatus status_reply(const AgentState& state) {
  return to_proto(agent_status_snapshot(state));
}

proto::AgentStatus send_session_command(AgentState& state, SessionCommand command) {
  // A closed queue means no signaling run or device loop is left to act on it; the reply is
  // the same either way.
  static_cast<void>(state.commands.send(std::move(command)));
  return status_reply(state);
}

Permissions from_proto(const std::optional<proto::Permissions>& permissions) {
  if (!permissions) return Permissions{};
  return Permissions{.view = permissions->view,
                     .control = permissions->control,
                     .clipboard = permissions->clipboard,
                     .audio = permissions->audio};
}

proto::Permissions to_proto(const Permissions& permissions) {
  return proto::Permissions{.view = permissions.view,
                            .control = permissions.control,
                            .clipboard = permissions.clipboard,
                            .audio = permissions.audio};
}

}  // namespace crv::ipc
