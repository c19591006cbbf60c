// The admission state of one signaling run and the handlers that admit sessions: connection
// requests (refused busy or without an approver, else published for the local
// user), the user's answer, session.ready (ticket, peer connection, session task) and ticket
// renewals. Each handler runs to completion in the run's task, awaits included, before the run
// takes its next event; the state needs no lock. What happens to a running session is in
// session_routing.h.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/queue.h"
#include "base/async/task.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/agent_state.h"
#include "crv-agent/session/peer_session.h"
#include "crv-agent/session/session_driver.h"
#include "crv-agent/signaling/session_ticket.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_run.h"
#include "crv-agent/signaling/signaling_writer.h"

namespace crv {

struct PendingRequest {
  std::string session_id;
  Viewer viewer;
  Grant wanted;
};

// The request the local user accepted most recently, with what they granted (already limited
// to what was wanted).
struct AcceptedRequest {
  std::string session_id;
  Viewer viewer;
  Grant granted;
};

// The session this run started and has not yet closed.
struct RunningSession {
  std::shared_ptr<SessionHandle> handle;
  // Tells this session's end report apart from a late one of an earlier session with the same id.
  std::uint64_t generation = 0;
  async::TaskHandle<void> task;
  // The most the session may do: the ticket's grant (in support mode also the local user's),
  // narrowed by every renewal that grants less.
  EffectivePermissions bound;
};

// Empty at the start of every run.
struct Admission {
  std::optional<PendingRequest> pending;
  std::optional<AcceptedRequest> accepted;
  std::optional<RunningSession> active;
  // Of the last session started in this run.
  std::uint64_t generation = 0;
};

// What the handlers read, write to and send on, borrowed from the run.
struct AdmissionContext {
  const AgentConfig& config;
  AgentStateWriter& state;
  const std::atomic<std::uint32_t>& pipe_client_count;
  OutgoingSender& outgoing;
  async::Clock& clock;
  // Who this agent is to the tickets.
  std::string host_id;
  HostKind host_kind = HostKind::Device;
  // A clone goes to each session task.
  async::Sender<SessionEnded>& session_ends;
  const SignalingRunOptions& options;

  [[nodiscard]] bool support_mode() const { return host_kind == HostKind::SupportHost; }
  // Unix seconds.
  [[nodiscard]] std::int64_t now() const;
};

// The running session when its id is `session_id`, byte for byte.
RunningSession* find_session_by_id(Admission& admission, const std::string& session_id);

// session.incoming: "BUSY" while a session runs, "NO_APPROVER" without a pipe client, else the
// request replaces any pending one, here and in the published state.
void handle_session_request(Admission& admission, AdmissionContext& context,
                            const incoming::Request& request);

// The user's answer for the pending request; an answer for another id is ignored. Accepting
// grants at most what the request wanted.
void handle_approval_answer(Admission& admission, AdmissionContext& context,
                            const session_command::ApprovalAnswer& answer);

// session.ready: a valid ticket (and in support mode the local user's acceptance of this very
// session id) admits the session; a running one is closed first without a session.end.
boost::asio::awaitable<void> admit_session_ready(Admission& admission, AdmissionContext& context,
                                                 const incoming::SessionReady& ready);

// session.ticket for the running session: a valid renewal raises the expiry (never lowers it)
// and narrows the permissions when it grants less; it never widens them.
void handle_ticket_renewal(Admission& admission, AdmissionContext& context,
                           const incoming::Ticket& renewal);

}  // namespace crv
