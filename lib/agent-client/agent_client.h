// The desktop's end of the agent pipe: one client per process keeps at most one connection to the
// agent, starts the agent once through a launcher when no pipe exists, reconnects every 2 s,
// routes replies to the requests that wait for them (agent_request.h) and turns the agent's
// pushes into AgentEvents on a queue. With a key file or an expected server process it trusts
// nothing on a new connection until the connection passes that identity check.
//
// Threads: everything runs on the executor given to start_agent_client (the connection task on
// a strand of it); close_agent_client and the requests may be called from any task. The client
// is shared: the connection task keeps it alive until it has seen the closing flag.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/clock.h"
#include "base/async/oneshot.h"
#include "base/async/queue.h"
#include "crv-proto/ipc_message.h"
#include "ipc/pipe.h"

namespace crv {

struct AgentClientConfig {
  // The full pipe path, "\\.\pipe\...".
  std::string pipe_name;
  // UTF-8 path of a file holding the base64 of the agent's pipe public key; with it every new
  // connection must prove that it is served by the key's holder.
  std::optional<std::string> key_file;
  // Starts the agent; called at most once in the client's life, when the pipe is first missing.
  std::function<void()> launcher;
  // Where the caller started the agent itself: the process id the pipe's server must have
  // (nullopt while no agent has been started). Every new connection is checked against it.
  std::function<std::optional<std::uint32_t>()> expected_server_pid;
};

namespace agent_event {
// An AgentStatus push, or none when a connection has ended.
struct Status {
  std::optional<proto::AgentStatus> status;
  bool operator==(const Status&) const = default;
};
using SupportState = proto::SupportState;
using ApprovalRequest = proto::ApprovalRequest;
using ActiveSessions = proto::ActiveSessions;
struct IdentityCheckFailed {
  std::string reason;
  bool operator==(const IdentityCheckFailed&) const = default;
};
}  // namespace agent_event

using AgentEvent =
    std::variant<agent_event::Status, agent_event::SupportState, agent_event::ApprovalRequest,
                 agent_event::ActiveSessions, agent_event::IdentityCheckFailed>;

// A whole frame (length and message) for the connection's writer.
using AgentFrame = proto::Bytes;
// A reply's body; monostate when the reply had none. Dropping the sender unanswered tells the
// request that the connection was lost.
using ReplySlot = async::OneShotSender<proto::IpcBody>;

class AgentClient {
 public:
  AgentClient(AgentClientConfig config, async::Clock& clock, async::Sender<AgentEvent> events)
      : config(std::move(config)), clock(clock), events(std::move(events)) {}
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  const AgentClientConfig config;
  async::Clock& clock;
  async::Sender<AgentEvent> events;
  std::atomic<bool> closing{false};
  std::atomic<std::uint32_t> next_request_id{1};

  // What belongs to the current connection; guarded by `mutex`, which is held only for short
  // steps (never across a wait, a pipe operation or the queuing of an event).
  struct ConnectionState {
    std::optional<async::Sender<AgentFrame>> connection;  // the writer queue's sending end
    bool verified = false;
    std::vector<proto::IpcBody> held_pushes;  // received before the identity check passed
    std::map<std::uint32_t, ReplySlot> pending_replies;
  };
  std::mutex mutex;
  ConnectionState state;
};

struct StartedAgentClient {
  std::shared_ptr<AgentClient> client;
  async::Receiver<AgentEvent> events;
};

// Creates the client and spawns its connection task on `executor`; returns at once. `clock`
// (the machine's clock when omitted) must outlive the client.
StartedAgentClient start_agent_client(const boost::asio::any_io_executor& executor,
                                      AgentClientConfig config);
StartedAgentClient start_agent_client(const boost::asio::any_io_executor& executor,
                                      AgentClientConfig config, async::Clock& clock);

// Ends the current connection and fails every waiting request as lost; the connection task
// ends at its next attempt. Does not wait.
void close_agent_client(AgentClient& client);

// --- The pieces of the client, for its own translation units and tests ---

// The connection loop: open, run a connection, retry every 2 s, launch at most once.
boost::asio::awaitable<void> run_agent_connection(std::shared_ptr<AgentClient> client);

// One connection: reader, writer and identity check until the first of them ends, then
// tear-down. Logs nothing but a failed identity check.
boost::asio::awaitable<void> agent_connection_session(std::shared_ptr<AgentClient> client,
                                                      std::unique_ptr<ipc::PipeStream> pipe);

// A push for the shell: AgentStatus, SupportState, ApprovalRequest and ActiveSessions become
// events; every other body is dropped.
void deliver_agent_event(AgentClient& client, proto::IpcBody body);
void store_agent_status(AgentClient& client, std::optional<proto::AgentStatus> status);

}  // namespace crv
