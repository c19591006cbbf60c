// The running session of a signaling run: the viewer's answer and candidates go to its peer
// connection, the server's and the session task's ends close it, and the local user's commands
// end it, change its permissions or pause remote access. Each handler runs to completion in the
// run's task, awaits included; because a session is taken out of the admission state before it
// is closed, a session ends at most once towards the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "crv-agent/lib/agent_state.h"
#include "crv-agent/session/peer_session.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_run_admission.h"

namespace crv {

// What becomes of the session task when the run closes its session.
enum class SessionTaskEnd {
  // Cancelled: it posts no end report.
  Abort,
  // Left to notice the stop signal and finish by itself; its report then finds no session.
  Release,
};

// Takes the running session out of the admission state, closes its peer connection (awaited)
// and aborts or releases its task. Nothing is sent and nothing is published. No effect without
// a running session.
boost::asio::awaitable<void> close_active_session(Admission& admission, AdmissionContext& context,
                                                  SessionTaskEnd task_end);

// The requested flags limited by the session's bound, set as its permissions (readers are woken
// also when nothing changed); returns what is now in force.
EffectivePermissions apply_permissions(RunningSession& session, const Permissions& requested);

// sdp.answer and ice.candidate for the running session; others are ignored. A peer connection
// that does not take them within the run's limit ends the session ("INTERNAL").
boost::asio::awaitable<void> route_answer(Admission& admission, AdmissionContext& context,
                                          const incoming::Answer& answer);
boost::asio::awaitable<void> route_candidate(Admission& admission, AdmissionContext& context,
                                             const incoming::Candidate& candidate);

// session.end from the server: drops a pending request with that id and closes the running
// session with that id, without reporting either back.
boost::asio::awaitable<void> handle_peer_session_end(Admission& admission,
                                                     AdmissionContext& context,
                                                     const incoming::End& end);

// A session task's report: sent to the server only while that very session (id and generation)
// is the running one.
void handle_session_ended(Admission& admission, AdmissionContext& context,
                          const SessionEnded& ended);

// The local end command: session.end "HOST" for the running session with that id; its task is
// left to finish by itself.
boost::asio::awaitable<void> handle_end_session(Admission& admission, AdmissionContext& context,
                                                const session_command::EndSession& command);

// The local permission change for the running session with that id, up to its bound.
void handle_set_permissions(Admission& admission, AdmissionContext& context,
                            const session_command::SetPermissions& command);

// The pause command; true when the run must end with Paused. A running session is ended with
// "HOST" first, and the run waits 200 ms so that the writer can send it.
boost::asio::awaitable<bool> handle_pause(Admission& admission, AdmissionContext& context,
                                          session_command::Pause command);

}  // namespace crv
