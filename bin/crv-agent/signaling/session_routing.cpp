#include "crv-agent/signaling/session_routing.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "base/log.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/session/remote_description.h"
#include "crv-agent/session/session_driver.h"

namespace crv {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Lets the writer send a pause's session.end before the run ends and aborts it.
constexpr std::chrono::milliseconds kPauseGrace{200};
// close_peer_connection's own limit on the stack's close.
constexpr std::chrono::seconds kCloseLimit{5};

bool is_active(const Admission& admission, const std::string& session_id) {
  return admission.active && admission.active->handle->session_id == session_id;
}

// The operations own what they use, so that one given up on cannot outlive its arguments.
awaitable<Result<void>> apply_answer(std::shared_ptr<webrtc::PeerConnection> peer,
                                     RawJson description) {
  auto applied = co_await apply_remote_description(*peer, description);
  co_return applied;
}
awaitable<Result<void>> add_candidate(std::shared_ptr<webrtc::PeerConnection> peer,
                                      RawJson candidate) {
  auto added = co_await add_remote_candidate(*peer, candidate);
  co_return added;
}

// The operation's result, or nullopt when it has not finished within `limit` (it is then
// aborted). It runs as a task of its own so that the run need not wait for a peer connection
// that ignores cancellation.
awaitable<std::optional<Result<void>>> within(async::Clock& clock, async::Clock::Duration limit,
                                              awaitable<Result<void>> operation) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto task = async::spawn(executor, std::move(operation));
  auto finished = task.wait();
  auto timer = clock.sleep(limit);
  auto first = co_await (std::move(finished) || std::move(timer));
  if (first.index() == 1) co_return std::nullopt;  // the handle aborts the task as it goes
  auto result = co_await task.join();
  co_return std::optional<Result<void>>(std::move(result));
}

// A peer connection that does not answer within the limit has stopped working: its session
// ends as if it had failed.
awaitable<void> end_unresponsive_session(Admission& admission, AdmissionContext& context,
                                         const char* operation) {
  std::string session_id = admission.active->handle->session_id;
  log::warn(kAgentTarget, "peer connection stopped responding",
            {{"session", session_id},
             {"operation", operation},
             {"limit", log::Seconds(context.options.peer_operation_limit)}});
  co_await close_active_session(admission, context, SessionTaskEnd::Abort);
  context.state.set_session_active(false);
  send_outgoing(context.outgoing, outgoing::SessionEnd{std::move(session_id), EndReason::Internal});
}

// Runs one operation on the active session's peer connection within the limit. Its result when
// it answered in time; otherwise the session has been ended and nothing is returned.
awaitable<std::optional<Result<void>>> on_peer_connection(Admission& admission,
                                                          AdmissionContext& context,
                                                          const char* operation,
                                                          awaitable<Result<void>> work) {
  auto waiting = within(context.clock, context.options.peer_operation_limit, std::move(work));
  auto done = co_await std::move(waiting);
  if (!done) co_await end_unresponsive_session(admission, context, operation);
  co_return done;
}

}  // namespace

awaitable<void> close_active_session(Admission& admission, AdmissionContext& context,
                                     SessionTaskEnd task_end) {
  if (!admission.active) co_return;
  // Out of the state first: nothing handled later finds it, and its end report is ignored.
  RunningSession session = std::move(*admission.active);
  admission.active.reset();
  const std::chrono::seconds limit = kCloseLimit;
  co_await close_peer_connection(*session.handle, context.clock, limit);
  if (task_end == SessionTaskEnd::Release) {
    session.task.detach();
  } else {
    session.task.abort();
  }
}

EffectivePermissions apply_permissions(RunningSession& session, const Permissions& requested) {
  // Combined with the bound, not with what is in force: permissions taken away locally can be
  // given back up to what the ticket granted.
  const EffectivePermissions effective{requested.control && session.bound.control,
                                       requested.clipboard && session.bound.clipboard,
                                       requested.audio && session.bound.audio};
  session.handle->permissions.set(effective);
  return effective;
}

awaitable<void> route_answer(Admission& admission, AdmissionContext& context,
                             const incoming::Answer& answer) {
  if (!is_active(admission, answer.session_id)) co_return;
  auto applying = on_peer_connection(
      admission, context, "applying answer",
      apply_answer(admission.active->handle->peer_connection, answer.description));
  auto applied = co_await std::move(applying);
  if (applied && !*applied) {
    // The session goes on; its driver ends it if no connection comes up.
    log::warn(kAgentTarget, "applying answer failed", {{"error", applied->error().text()}});
  }
}

awaitable<void> route_candidate(Admission& admission, AdmissionContext& context,
                                const incoming::Candidate& candidate) {
  if (!is_active(admission, candidate.session_id)) co_return;
  auto adding = on_peer_connection(
      admission, context, "adding remote candidate",
      add_candidate(admission.active->handle->peer_connection, candidate.candidate));
  auto added = co_await std::move(adding);
  if (added && !*added) {
    log::debug(kAgentTarget, "adding remote candidate failed", {{"error", added->error().text()}});
  }
}

awaitable<void> handle_peer_session_end(Admission& admission, AdmissionContext& context,
                                        const incoming::End& end) {
  if (admission.pending && admission.pending->session_id == end.session_id) {
    admission.pending.reset();
    context.state.clear_pending_approval();
  }
  if (is_active(admission, end.session_id)) {
    log::info(kAgentTarget, "session ended by peer", {{"reason", end.reason}});
    co_await close_active_session(admission, context, SessionTaskEnd::Abort);
    context.state.set_session_active(false);
  }
}

void handle_session_ended(Admission& admission, AdmissionContext& context,
                          const SessionEnded& ended) {
  // A report of a session that the run already closed was reported (or not) by the run; one of
  // an earlier session with the same id must not end the current one.
  if (!is_active(admission, ended.session_id) ||
      admission.active->generation != ended.generation) {
    return;
  }
  RunningSession session = std::move(*admission.active);
  admission.active.reset();
  // It has posted its report and finishes by itself.
  session.task.detach();
  context.state.set_session_active(false);
  send_outgoing(context.outgoing, outgoing::SessionEnd{ended.session_id, ended.reason});
}

awaitable<void> handle_end_session(Admission& admission, AdmissionContext& context,
                                   const session_command::EndSession& command) {
  if (!is_active(admission, command.session_id)) co_return;
  co_await close_active_session(admission, context, SessionTaskEnd::Release);
  context.state.set_session_active(false);
  send_outgoing(context.outgoing, outgoing::SessionEnd{command.session_id, EndReason::Host});
}

void handle_set_permissions(Admission& admission, AdmissionContext& context,
                            const session_command::SetPermissions& command) {
  if (!is_active(admission, command.session_id)) return;
  const EffectivePermissions effective = apply_permissions(*admission.active, command.permissions);
  context.state.set_session_permissions(
      command.session_id,
      Permissions{true, effective.control, effective.clipboard, effective.audio});
}

awaitable<bool> handle_pause(Admission& admission, AdmissionContext& context,
                             session_command::Pause command) {
  // Resuming is the calling loop's business.
  if (!command.paused) co_return false;
  if (admission.active) {
    std::string session_id = admission.active->handle->session_id;
    co_await close_active_session(admission, context, SessionTaskEnd::Abort);
    context.state.set_session_active(false);
    send_outgoing(context.outgoing, outgoing::SessionEnd{std::move(session_id), EndReason::Host});
    co_await context.clock.sleep(kPauseGrace);
  }
  co_return true;
}

}  // namespace crv
