// Requests to the agent over the client's current connection: a fresh id, one frame on the
// writer queue, and a wait of at most the limit for the reply with that id. Any number of
// requests may run at once, from any task on the client's runtime; replies may come back in any
// order. Failures are RequestErrors: the client's own codes, or the agent's IpcError unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "agent-client/agent_client.h"
#include "crv-proto/ipc_message.h"

namespace crv {

struct RequestError {
  std::string code;
  std::string message;
  bool operator==(const RequestError&) const = default;
};

RequestError request_error(std::string code, std::string message);

using RequestResult = std::expected<proto::IpcBody, RequestError>;

inline constexpr std::chrono::seconds kAgentRequestLimit{10};

// Refuses at once while the current connection has not passed its identity check; otherwise
// request_with_timeout with 10 s.
boost::asio::awaitable<RequestResult> agent_request(std::shared_ptr<AgentClient> client,
                                                    proto::IpcBody body);

// The request step without the identity-check gate (the identity check itself uses it).
// `limit` runs from the moment the frame is queued.
boost::asio::awaitable<RequestResult> request_with_timeout(std::shared_ptr<AgentClient> client,
                                                           proto::IpcBody body,
                                                           async::Clock::Duration limit);

}  // namespace crv
