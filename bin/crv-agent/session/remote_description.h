// The viewer's answer and candidates, as the signaling messages carry them, applied to a
// session's peer connection. Run on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "webrtc/peer_connection.h"

namespace crv {

// Reads the kept "description" of sdp.answer and sets it as the remote description; whatever
// kind it names is handed over, and the peer connection refuses what does not fit its state.
boost::asio::awaitable<Result<void>> apply_remote_description(webrtc::PeerConnection& peer,
                                                              const RawJson& description);

// Reads the kept "candidate" of ice.candidate and adds it; an empty candidate text succeeds at
// once without touching the peer connection.
boost::asio::awaitable<Result<void>> add_remote_candidate(webrtc::PeerConnection& peer,
                                                          const RawJson& candidate);

}  // namespace crv
