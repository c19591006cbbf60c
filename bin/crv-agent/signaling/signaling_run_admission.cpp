#include "crv-agent/signaling/signaling_run_admission.h"

#include <chrono>
#include <utility>

#include "base/log.h"

namespace crv {
namespace {

constexpr const char* kTarget = "crv_agent";
// Lets the writer send a pause's session.end before the run ends and aborts it.
constexpr std::chrono::milliseconds kPauseGrace{200};

ViewerInfo viewer_info(const Viewer& viewer) {
  return ViewerInfo{viewer.user_id, viewer.display_name.value_or(""), viewer.email, viewer.client};
}

bool is_active(const Admission& admission, const std::string& session_id) {
  return admission.active_session_id && *admission.active_session_id == session_id;
}

}  // namespace

void handle_session_request(Admission& admission, AdmissionContext& context,
                            const incoming::Request& request) {
  if (admission.active_session_id) {
    send_outgoing(context.outgoing, outgoing::SessionReject{request.session_id, EndReason::Busy});
    return;
  }
  if (context.pipe_client_count.load() == 0) {
    send_outgoing(context.outgoing,
                  outgoing::SessionReject{request.session_id, EndReason::NoApprover});
    return;
  }
  PendingApproval approval;
  approval.session_id = request.session_id;
  approval.viewer = viewer_info(request.viewer);
  approval.expires_at = request.expires_at / 1000;
  approval.wanted =
      Permissions{true, request.wanted.control, request.wanted.clipboard, request.wanted.audio};
  approval.mode = request.mode == "support" ? kStatusModeSupport : kStatusModeDevice;
  context.state.store_pending_approval(std::move(approval));
  // An earlier request is dropped without an answer: its viewer gave up or asks again.
  admission.pending = PendingRequest{request.session_id, request.viewer, request.wanted};
}

void handle_approval_answer(Admission& admission, AdmissionContext& context,
                            const session_command::ApprovalAnswer& answer) {
  if (!admission.pending || admission.pending->session_id != answer.session_id) return;
  PendingRequest request = std::move(*admission.pending);
  admission.pending.reset();
  context.state.clear_pending_approval();
  if (!answer.accept) {
    send_outgoing(context.outgoing,
                  outgoing::SessionReject{request.session_id, EndReason::Declined});
    return;
  }
  admission.accepted_viewer = request.viewer;
  const Grant granted{answer.granted.control && request.wanted.control,
                      answer.granted.clipboard && request.wanted.clipboard,
                      answer.granted.audio && request.wanted.audio};
  send_outgoing(context.outgoing, outgoing::SessionAccept{request.session_id, granted});
}

void admit_session_ready(Admission& /*admission*/, AdmissionContext& /*context*/,
                         const incoming::SessionReady& ready) {
  log::warn(kTarget, "session.ready ignored: this agent cannot run sessions yet",
            {{"session", ready.session_id}});
}

void handle_peer_session_end(Admission& admission, AdmissionContext& context,
                             const incoming::End& end) {
  if (admission.pending && admission.pending->session_id == end.session_id) {
    admission.pending.reset();
    context.state.clear_pending_approval();
  }
  if (is_active(admission, end.session_id)) {
    log::info(kTarget, "session ended by peer", {{"reason", end.reason}});
    admission.active_session_id.reset();
    context.state.set_session_active(false);
  }
}

void handle_session_ended(Admission& admission, AdmissionContext& context,
                          const SessionEnded& ended) {
  // A report of a session that the run already closed was reported (or not) by the run.
  if (!is_active(admission, ended.session_id)) return;
  admission.active_session_id.reset();
  context.state.set_session_active(false);
  send_outgoing(context.outgoing, outgoing::SessionEnd{ended.session_id, ended.reason});
}

void handle_end_session(Admission& admission, AdmissionContext& context,
                        const session_command::EndSession& command) {
  if (!is_active(admission, command.session_id)) return;
  admission.active_session_id.reset();
  context.state.set_session_active(false);
  send_outgoing(context.outgoing, outgoing::SessionEnd{command.session_id, EndReason::Host});
}

boost::asio::awaitable<bool> handle_pause(Admission& admission, AdmissionContext& context,
                                          session_command::Pause command) {
  // Resuming is the calling loop's business.
  if (!command.paused) co_return false;
  if (admission.active_session_id) {
    std::string session_id = std::move(*admission.active_session_id);
    admission.active_session_id.reset();
    context.state.set_session_active(false);
    send_outgoing(context.outgoing, outgoing::SessionEnd{std::move(session_id), EndReason::Host});
    co_await context.clock.sleep(kPauseGrace);
  }
  co_return true;
}

}  // namespace crv
