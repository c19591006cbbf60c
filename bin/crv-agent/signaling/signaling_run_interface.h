// What the run loops need of one signaling connection: its inputs, how it ends, and the call
// itself as a replaceable function (the loops take it as an argument, so that tests script the
// outcomes). A run executes in the task of its loop, which cancels it when Ctrl+C wins.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/async/queue.h"
#include "base/error.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/agent_state.h"
#include "crv-agent/lib/credentials.h"

namespace crv {

namespace host_credentials {

struct Device {
  StoredCredentials credentials;
  bool operator==(const Device&) const = default;
};
struct SupportHost {
  std::string api_base;
  std::string support_host_id;
  std::string host_secret;
  bool operator==(const SupportHost&) const = default;
};

}  // namespace host_credentials

// What a run presents to the server.
using HostCredentials = std::variant<host_credentials::Device, host_credentials::SupportHost>;

namespace signaling_outcome {

// The server closed the connection.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// A value of the new-credentials queue; none means the credentials were removed.
struct NewCredentials {
  std::optional<StoredCredentials> credentials;
  bool operator==(const NewCredentials&) const = default;
};
// The server answered "UNAUTHORIZED".
struct Unauthorized {
  bool operator==(const Unauthorized&) const = default;
};
// The local user paused remote access.
struct Paused {
  bool operator==(const Paused&) const = default;
};
// The server answered "AGENT_OUTDATED".
struct Outdated {
  bool operator==(const Outdated&) const = default;
};

}  // namespace signaling_outcome

// Why a run ended normally; a run that could not connect or broke ends with an error instead.
using SignalingOutcome = std::variant<signaling_outcome::Closed, signaling_outcome::NewCredentials,
                                      signaling_outcome::Unauthorized, signaling_outcome::Paused,
                                      signaling_outcome::Outdated>;

// What a run borrows from its loop for its duration.
struct AgentContext {
  const AgentConfig& config;
  AgentStateWriter& state;
  const std::atomic<std::uint32_t>& pipe_client_count;
};

// One signaling connection. `credentials` is the new-credentials receiver (device mode) or null
// (support mode); `commands` receives the pipe clients' session commands. Both stay with the
// loop: the run only reads from them.
using RunSignalingFn = std::function<boost::asio::awaitable<Result<SignalingOutcome>>(
    const AgentContext& context, HostCredentials host,
    async::Receiver<CredentialsUpdate>* credentials, async::Receiver<SessionCommand>& commands)>;

}  // namespace crv
