// The receiver of one peer connection's notifications. Local candidates go to the viewer as
// ice.candidate, but never ahead of the offer they belong to: they wait until send_offer() has
// queued it. Every state change is logged, and the four the session driver acts on are queued as
// `PeerStateEvent`. Safe on any thread; it only touches its own copies and two unbounded queues,
// and a queue whose receiver has gone drops what is sent to it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/queue.h"
#include "base/error.h"
#include "base/json.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_writer.h"
#include "webrtc/peer_connection.h"

namespace crv {

namespace peer_state_event {
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
struct Ended {
  std::string reason;
  bool operator==(const Ended&) const = default;
};
}  // namespace peer_state_event

using PeerStateEvent = std::variant<peer_state_event::Connected, peer_state_event::Disconnected,
                                    peer_state_event::Failed, peer_state_event::Ended>;

// "Unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view peer_connection_state_text(webrtc::PeerConnectionState state);

// The candidate object of ice.candidate for a local candidate:
// {"candidate":"candidate:…","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}.
// Fails when the text could not be written as JSON (not UTF-8).
Result<Json> local_candidate_json(const webrtc::IceCandidate& candidate);

class SessionEventHandler final : public webrtc::PeerConnectionObserver {
 public:
  SessionEventHandler(std::string session_id, OutgoingSender outgoing,
                      async::Sender<PeerStateEvent> state_events);

  // on_local_ice_candidate: ice.candidate {sessionId, candidate}, held back while an offer is
  // pending.
  void on_local_candidate(const webrtc::LocalIceCandidate& candidate) override;
  // on_peer_connection_state: INFO "peer connection state" {session, state}; connected,
  // disconnected, failed and closed (as Ended "CLOSED") are queued for the driver.
  void on_connection_state(webrtc::PeerConnectionState state) override;

  // From now on candidates wait for the next send_offer(): a local description is about to be
  // set, and its candidates must not reach the viewer before the offer does.
  void hold_candidates();
  // Queues sdp.offer with this description object, then the candidates held back for it, in
  // gathering order. Fails when the signaling connection has gone (nothing is sent).
  Result<void> send_offer(Json description);

 private:
  const std::string session_id_;
  std::mutex mutex_;  // orders the offer before the held candidates
  OutgoingSender outgoing_;
  async::Sender<PeerStateEvent> state_events_;
  bool holding_ = true;  // the first offer is still to come
  std::vector<Json> held_;
};

}  // namespace crv
