#include "crv-agent/session/session_event_handler.h"

#include "base/log.h"
#include "base/strings.h"
#include "crv-agent/lib/log_targets.h"

namespace crv {

std::string_view peer_connection_state_text(webrtc::PeerConnectionState state) {
  using S = webrtc::PeerConnectionState;
  switch (state) {
    case S::Unspecified:
      return "Unspecified";
    case S::New:
      return "new";
    case S::Connecting:
      return "connecting";
    case S::Connected:
      return "connected";
    case S::Disconnected:
      return "disconnected";
    case S::Failed:
      return "failed";
    case S::Closed:
      return "closed";
  }
  return "Unspecified";
}

Result<Json> local_candidate_json(const webrtc::IceCandidate& candidate) {
  const bool utf8 = is_valid_utf8(candidate.candidate) &&
                    is_valid_utf8(candidate.sdp_mid.value_or("")) &&
                    is_valid_utf8(candidate.username_fragment.value_or(""));
  if (!utf8) return fail("the candidate is not valid UTF-8");
  return ice_candidate_json(IceCandidateInit{.candidate = candidate.candidate,
                                             .sdp_mid = candidate.sdp_mid,
                                             .sdp_mline_index = candidate.sdp_mline_index,
                                             .username_fragment = candidate.username_fragment,
                                             .url = std::nullopt});
}

SessionEventHandler::SessionEventHandler(std::string session_id, OutgoingSender outgoing,
                                         async::Sender<PeerStateEvent> state_events)
    : session_id_(std::move(session_id)),
      outgoing_(std::move(outgoing)),
      state_events_(std::move(state_events)) {}

void SessionEventHandler::on_local_candidate(const webrtc::LocalIceCandidate& local) {
  auto init = webrtc::candidate_init(local);
  if (!init) {
    log::warn(kSessionTarget, "ICE candidate to_json failed", {{"error", init.error().text()}});
    return;
  }
  auto object = local_candidate_json(*init);
  if (!object) {
    log::warn(kSessionTarget, "serializing ICE candidate failed",
              {{"error", object.error().text()}});
    return;
  }
  std::lock_guard lock(mutex_);
  if (holding_) {
    held_.push_back(std::move(*object));
    return;
  }
  send_outgoing(outgoing_,
                outgoing::IceCandidate{.session_id = session_id_, .candidate = std::move(*object)});
}

void SessionEventHandler::on_connection_state(webrtc::PeerConnectionState state) {
  log::info(kSessionTarget, "peer connection state",
            {{"session", session_id_}, {"state", peer_connection_state_text(state)}});
  using S = webrtc::PeerConnectionState;
  switch (state) {
    case S::Connected:
      state_events_.send(peer_state_event::Connected{});
      break;
    case S::Disconnected:
      state_events_.send(peer_state_event::Disconnected{});
      break;
    case S::Failed:
      state_events_.send(peer_state_event::Failed{});
      break;
    case S::Closed:
      state_events_.send(peer_state_event::Ended{.reason = "CLOSED"});
      break;
    default:
      break;
  }
}

void SessionEventHandler::hold_candidates() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

Result<void> SessionEventHandler::send_offer(Json description) {
  std::lock_guard lock(mutex_);
  if (!send_outgoing(outgoing_, outgoing::SdpOffer{.session_id = session_id_,
                                                   .description = std::move(description)})) {
    return fail("the signaling connection has gone: the offer cannot be sent");
  }
  holding_ = false;
  for (auto& candidate : held_) {
    send_outgoing(outgoing_, outgoing::IceCandidate{.session_id = session_id_,
                                                    .candidate = std::move(candidate)});
  }
  held_.clear();
  return {};
}

}  // namespace crv
