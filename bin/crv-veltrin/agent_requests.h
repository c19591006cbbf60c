// The shell's way of asking the agent: the reply is dropped, and a failure is only logged at
// DEBUG ("agent request failed" with its code), since agent errors never reach the person.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent-client/agent_client.h"
#include "crv-proto/ipc_message.h"

namespace crv::veltrin {

inline constexpr const char* kLogTarget = "CorvaneVeltrin";

boost::asio::awaitable<void> send_agent_request(std::shared_ptr<AgentClient> client,
                                                proto::IpcBody body);

}  // namespace crv::veltrin
