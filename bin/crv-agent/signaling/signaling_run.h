// One connection of the agent to the signaling server, from the connect to the moment it is
// given up: hello, then the server's messages, the session tasks' end reports, the pipe
// clients' commands and new credentials, one at a time, until an outcome or an error ends it.
// Runs in the task of its calling loop on the agent's runtime; cancelling it (Ctrl+C) drops the
// connection without the end-of-run steps.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "base/async/clock.h"
#include "base/async/queue.h"
#include "base/error.h"
#include "crv-agent/session/session_driver.h"
#include "crv-agent/signaling/signaling_connection.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_run_interface.h"

namespace crv {

// The WebSocket URL of a run: `signal_url` as configured, else derived from the API URL of
// the credentials (see derive_signaling_url).
std::string signaling_url(const AgentConfig& config, const HostCredentials& host);

using SignalingConnectFn =
    std::function<boost::asio::awaitable<Result<SignalingStream>>(std::string url)>;

// What a run takes besides its inputs; the defaults are the agent's own.
struct SignalingRunOptions {
  // Time limits of the connection and the run's own waits; the machine's clocks when null.
  async::Clock* clock = nullptr;
  SignalingLimits limits;
  // Certificate authorities trusted in addition to the system's (PEM); for tests.
  std::string extra_ca_pem;
  // Replaces connect_signaling (tests hand in a scripted connection).
  SignalingConnectFn connect;
};

// The agent's run (a RunSignalingFn): default options.
boost::asio::awaitable<Result<SignalingOutcome>> run_signaling(
    const AgentContext& context, HostCredentials host,
    async::Receiver<CredentialsUpdate>* credentials, async::Receiver<SessionCommand>& commands);

boost::asio::awaitable<Result<SignalingOutcome>> run_signaling_with(
    SignalingRunOptions options, const AgentContext& context, HostCredentials host,
    async::Receiver<CredentialsUpdate>* credentials, async::Receiver<SessionCommand>& commands);

// Completes when the process receives Ctrl+C (or another stop signal); at once with an error
// when the handler cannot be installed. The handler is installed on the first wait, for the
// life of the calling coroutine's io_context, and remembers a signal that came between waits.
boost::asio::awaitable<Result<void>> wait_for_ctrl_c();

}  // namespace crv
