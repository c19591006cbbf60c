// One admitted session's peer connection and the handle through which the signaling connection
// and the session driver reach it. create_peer_session builds it all (codecs, feedback, header
// extensions, the interceptor chain with our FeedbackForwarder, ICE servers and policy, the
// tracks "screen" and "audio", the channels "control" and "input"), applies the offer locally and
// queues it as sdp.offer; nothing flows until the viewer answers. Runs on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/queue.h"
#include "base/async/watch.h"
#include "base/error.h"
#include "crv-agent/session/session_permissions.h"
#include "crv-agent/signaling/session_ticket.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_writer.h"
#include "crv-agent/session/session_event_handler.h"
#include "webrtc/webrtc_stack.h"

namespace crv {

inline constexpr const char* kStreamId = "corvane";
inline constexpr const char* kVideoTrackId = "screen";
inline constexpr const char* kAudioTrackId = "audio";
inline constexpr const char* kControlChannel = "control";
inline constexpr const char* kInputChannel = "input";

// The receiving end of the state events, taken out once by the session driver.
class StateEventSlot {
 public:
  StateEventSlot(async::Receiver<PeerStateEvent> receiver)  // NOLINT: built in place
      : receiver_(std::move(receiver)) {}
  // The receiver the first time; none after.
  std::optional<async::Receiver<PeerStateEvent>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(receiver_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<async::Receiver<PeerStateEvent>> receiver_;
};

// Shared by the signaling connection and the session task; fixed after creation except through
// its watched values (readers subscribe from the senders) and the one-time state-event slot.
struct SessionHandle {
  std::string session_id;
  std::shared_ptr<webrtc::PeerConnection> peer_connection;
  OutgoingSender outgoing;
  async::WatchSender<bool> stop;
  std::shared_ptr<webrtc::LocalSampleTrack> video_track;
  std::shared_ptr<webrtc::LocalSampleTrack> audio_track;
  std::shared_ptr<webrtc::DataChannel> control_channel;
  std::shared_ptr<webrtc::DataChannel> input_channel;
  PermissionWatch permissions;
  async::WatchSender<std::int64_t> ticket_expiry;
  StateEventSlot state_events;
  // The ticket's grant: the upper bound of `permissions`.
  EffectivePermissions granted;
  // The peer connection's event handler; new offers go out through it (ICE restart).
  std::shared_ptr<SessionEventHandler> events;
};

// The set-up's pieces, also for tests.
webrtc::RtpCodec video_codec();
webrtc::RtpCodec audio_codec();
Result<webrtc::MediaEngine> session_media_engine();
webrtc::InterceptorChain session_interceptors();
webrtc::PeerConnectionConfig ice_configuration(const std::vector<IceServer>& ice_servers,
                                               bool relay_only);

// The failing step's own error on failure; everything built so far is released and nothing is
// sent.
boost::asio::awaitable<Result<std::shared_ptr<SessionHandle>>> create_peer_session(
    webrtc::WebRtcStack& stack, TicketGrant grant, std::vector<IceServer> ice_servers,
    OutgoingSender outgoing, bool relay_only);

// ICE restart: new ICE credentials, a new offer applied locally and queued as sdp.offer (its
// candidates after it). Fails where the stack cannot restart ICE, or when any step fails.
boost::asio::awaitable<Result<void>> restart_ice(SessionHandle& session);

}  // namespace crv
