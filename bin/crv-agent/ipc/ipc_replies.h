// The replies that many pipe requests share: the agent's status as the pipe shows it, the error
// body, and handing a user's decision to the signaling run. Safe on any thread.
#pragma once

#include <string>

#include "crv-agent/lib/agent_state.h"
#include "crv-proto/ipc_message.h"

namespace crv::ipc {

inline constexpr const char* kUnsupportedRequest =
    "This request is not supported by this agent version";

// A reply body `IpcError` {code, message}.
proto::IpcBody ipc_error(std::string code, std::string message);

// The current status, read without marking it as shown to any connection.
proto::AgentStatus status_reply(const AgentState& state);
proto::AgentStatus to_proto(const AgentStatus& status);

// Queues the command for the signaling run (dropped without a word when nothing reads the queue)
// and answers with the status as it is now, which does not yet show the command's effect.
proto::AgentStatus send_session_command(AgentState& state, SessionCommand command);

// A request's permissions; an absent message grants nothing.
Permissions from_proto(const std::optional<proto::Permissions>& permissions);
proto::Permissions to_proto(const Permissions& permissions);

}  // namespace crv::ipc
