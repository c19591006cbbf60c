// The admission state of one signaling run and the handlers that act on it: connection
// requests (refused busy or without an approver, else published for the local user), the
// user's answer, the peer's end of a request or session, the session's own end report, and
// the local end and pause commands. Each handler runs to completion in the run's task.
//
// Starting a session from session.ready (ticket check, peer connection, session task) is not
// part of this build: admit_session_ready only logs and ignores the message. Until it is, no
// session becomes active in a run, and the paths for an active session are reached only by
// the handlers' own tests.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "crv-agent/lib/agent_state.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_run.h"
#include "crv-agent/signaling/signaling_writer.h"

namespace crv {

struct PendingRequest {
  std::string session_id;
  Viewer viewer;
  Grant wanted;
};

// Empty at the start of every run.
struct Admission {
  std::optional<PendingRequest> pending;
  std::optional<Viewer> accepted_viewer;
  // The running session's id; set by session admission.
  std::optional<std::string> active_session_id;
};

// What the handlers write to and send on, borrowed from the run.
struct AdmissionContext {
  AgentStateWriter& state;
  const std::atomic<std::uint32_t>& pipe_client_count;
  OutgoingSender& outgoing;
  async::Clock& clock;
};

// session.incoming: "BUSY" while a session runs, "NO_APPROVER" without a pipe client, else the
// request replaces any pending one, here and in the published state.
void handle_session_request(Admission& admission, AdmissionContext& context,
                            const incoming::Request& request);

// The user's answer for the pending request; an answer for another id is ignored. Accepting
// grants at most what the request wanted.
void handle_approval_answer(Admission& admission, AdmissionContext& context,
                            const session_command::ApprovalAnswer& answer);

// session.ready: logged and ignored until sessions can be started.
void admit_session_ready(Admission& admission, AdmissionContext& context,
                         const incoming::SessionReady& ready);

// session.end from the server: drops a pending request with that id, and ends the active
// session with that id without reporting it back.
void handle_peer_session_end(Admission& admission, AdmissionContext& context,
                             const incoming::End& end);

// A session task's report: reported to the server when it is still the active session.
void handle_session_ended(Admission& admission, AdmissionContext& context,
                          const SessionEnded& ended);

// The local end command: session.end "HOST" for the active session with that id.
void handle_end_session(Admission& admission, AdmissionContext& context,
                        const session_command::EndSession& command);

// The pause command with paused true; true when the run must end with Paused. An active
// session is ended with "HOST" first, and the run waits 200 ms so that the writer can send it.
boost::asio::awaitable<bool> handle_pause(Admission& admission, AdmissionContext& context,
                                          session_command::Pause command);

}  // namespace crv
