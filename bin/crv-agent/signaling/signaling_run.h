// One connection of the agent to the signaling server, from the connect to the moment it is
// given up: hello, then the server's messages, the session tasks' end reports, the pipe
// clients' commands and new credentials, one at a time, until an outcome or an error ends it.
// Runs in the task of its calling loop on the agent's runtime; cancelling it (Ctrl+C) drops the
// connection without the end-of-run steps.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/async/queue.h"
#include "base/error.h"
#include "crv-agent/session/session_driver.h"
#include "crv-agent/signaling/signaling_connection.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_run_interface.h"
#include "webrtc/webrtc_stack.h"

namespace crv {

// The WebSocket URL of a run: `signal_url` as configured, else derived from the API URL of
// the credentials (see derive_signaling_url).
std::string signaling_url(const AgentConfig& config, const HostCredentials& host);

using SignalingConnectFn =
    std::function<boost::asio::awaitable<Result<SignalingStream>>(std::string url)>;

// The process's WebRTC stack, made on first use with `executor` (the run's); an error when the
// stack cannot be made. The stack must outlive every session built on it.
using WebRtcStackFn = std::function<Result<std::shared_ptr<webrtc::WebRtcStack>>(
    boost::asio::any_io_executor executor)>;

// The task of one started session: drives it to its end and posts SessionEnded {id,
// generation, reason} unless it is aborted (run_session_task in the agent).
using SessionTaskFn = std::function<boost::asio::awaitable<void>(
    MediaSettings settings, std::shared_ptr<SessionHandle> session, std::uint64_t generation,
    async::Sender<SessionEnded> session_ends)>;

// What a run takes besides its inputs; the defaults are the agent's own.
struct SignalingRunOptions {
  // Time limits of the connection and the run's own waits; the machine's clocks when null.
  async::Clock* clock = nullptr;
  SignalingLimits limits;
  // Certificate authorities trusted in addition to the system's (PEM); for tests.
  std::string extra_ca_pem;
  // Replaces connect_signaling (tests hand in a scripted connection).
  SignalingConnectFn connect;

  // How sessions are started. Without a stack every session.ready fails to start.
  WebRtcStackFn webrtc_stack;
  SessionTaskFn session_task;
  // Unix seconds for ticket checks and session start times; unix_now() when empty.
  std::function<std::int64_t()> unix_time;
  // Applying the viewer's answer or one of its candidates; a peer connection that takes longer
  // has stopped working and its session is ended.
  std::chrono::milliseconds peer_operation_limit{5000};
};

// The agent's way of starting sessions: one WebRTC stack for the process, made at the first
// session (a failure is retried at the next), and each session's task on the machine's services.
// `clock` and `blocking` must outlive every session; the returned functions share what they made.
struct SessionSetup {
  WebRtcStackFn webrtc_stack;
  SessionTaskFn session_task;
};
SessionSetup agent_session_setup(async::Clock& clock, boost::asio::thread_pool& blocking);

// The agent's run: sessions started through `setup`, waits on `clock`, which must outlive
// every run.
RunSignalingFn agent_run_signaling(async::Clock& clock, SessionSetup setup);

// A run with default options: the machine's clocks, and no way to start sessions (every
// session.ready fails with "starting session failed").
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
