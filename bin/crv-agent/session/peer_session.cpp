#include "crv-agent/session/peer_session.h"

#include "base/log.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/session/feedback_forwarder.h"

namespace crv {

namespace {

using webrtc::MediaKind;

}  // namespace

webrtc::RtpCodec video_codec() {
  return {.kind = MediaKind::Video,
          .mime_type = std::string(webrtc::kMimeTypeH264),
          .clock_rate = 90000,
          .channels = 0,
          .payload_type = 102,
          .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
          .feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}};
}

webrtc::RtpCodec audio_codec() {
  return {.kind = MediaKind::Audio,
          .mime_type = std::string(webrtc::kMimeTypeOpus),
          .clock_rate = 48000,
          .channels = 2,
          .payload_type = 111,
          .fmtp = "minptime=10;useinbandfec=1;stereo=1",
          .feedback = {}};
}

Result<webrtc::MediaEngine> session_media_engine() {
  webrtc::MediaEngine engine;
  engine.register_codec(video_codec());
  engine.register_codec(audio_codec());
  // NACK, with picture-loss indication.
  engine.register_feedback(MediaKind::Video, {"nack", ""});
  engine.register_feedback(MediaKind::Video, {"nack", "pli"});
  for (auto uri :
       {webrtc::kSdesMidUri, webrtc::kSdesRtpStreamIdUri, webrtc::kSdesRepairedRtpStreamIdUri}) {
    if (auto r = engine.register_header_extension(MediaKind::Video, uri); !r)
      return fail(r.error());
  }
  // Transport-wide congestion control, video then audio.
  for (auto kind : {MediaKind::Video, MediaKind::Audio}) {
    engine.register_feedback(kind, {"transport-cc", ""});
    if (auto r = engine.register_header_extension(kind, webrtc::kTransportCcUri); !r) {
      return fail(r.error());
    }
  }
  return engine;
}

webrtc::InterceptorChain session_interceptors() {
  using namespace std::chrono_literals;
  webrtc::InterceptorChain chain;
  chain.add(4000, webrtc::NackResponder{});
  chain.add(7000, webrtc::NackGenerator{.interval = 100ms});
  chain.add(8000, webrtc::TwccReceiver{.interval = 100ms});
  chain.add(10000, webrtc::ReceiverReports{.interval = 1s});
  chain.add(11000, webrtc::SenderReports{.interval = 1s});
  chain.add(14000, std::make_shared<FeedbackForwarder>());
  return chain;
}

webrtc::PeerConnectionConfig ice_configuration(const std::vector<IceServer>& ice_servers,
                                               bool relay_only) {
  webrtc::PeerConnectionConfig config;
  for (const auto& server : ice_servers) {
    config.ice_servers.push_back({.urls = server.urls,
                                  .username = server.username.value_or(""),
                                  .credential = server.credential.value_or("")});
  }
  config.ice_transport_policy =
      relay_only ? webrtc::IceTransportPolicy::Relay : webrtc::IceTransportPolicy::All;
  return config;
}

boost::asio::awaitable<Result<std::shared_ptr<SessionHandle>>> create_peer_session(
    webrtc::WebRtcStack& stack, TicketGrant grant, std::vector<IceServer> ice_servers,
    OutgoingSender outgoing, bool relay_only) {
  const std::string session_id = grant.session_id;

  auto engine = session_media_engine();
  if (!engine) co_return fail(engine.error());
  auto [state_sender, state_receiver] = async::make_queue<PeerStateEvent>();
  auto events =
      std::make_shared<SessionEventHandler>(session_id, outgoing, std::move(state_sender));

  // Arguments are named: g++ 12 mishandles temporaries built inside a co_await expression.
  auto chain = session_interceptors();
  auto config = ice_configuration(ice_servers, relay_only);
  auto peer_connection = co_await stack.create_peer_connection(std::move(*engine), std::move(chain),
                                                               std::move(config), events);
  if (!peer_connection) co_return fail(peer_connection.error());
  auto& pc = *peer_connection;

  auto video = stack.create_sample_track(video_codec(), kVideoTrackId, kStreamId);
  if (!video) co_return fail(video.error());
  if (auto added = co_await pc->add_track(*video); !added) co_return fail(added.error());
  auto audio = stack.create_sample_track(audio_codec(), kAudioTrackId, kStreamId);
  if (!audio) co_return fail(audio.error());
  if (auto added = co_await pc->add_track(*audio); !added) co_return fail(added.error());

  webrtc::DataChannelOptions reliable;
  auto control = co_await pc->create_data_channel(kControlChannel, reliable);
  if (!control) co_return fail(control.error());
  // Reliable and ordered on the wire, though nothing on "input" needs either: the SCTP stack
  // under webrtcbin (usrsctp in GStreamer 1.22) mishandles what a browser's SCTP sends to skip
  // abandoned messages. Unordered, it never frees the fragments of an abandoned message, and once
  // 512 of them pile up every later chunk is dropped; ordered, a few lost packets in a flood of
  // small messages leave the association's sender waiting for tens of seconds or for good,
  // "control" included. Lost packets are then resent like any others, and the agent still drops
  // what it cannot keep up with (and lets go of what the viewer holds), as on a lossy channel.
  webrtc::DataChannelOptions input_options{.drops_when_behind = true};
  auto input = co_await pc->create_data_channel(kInputChannel, input_options);
  if (!input) co_return fail(input.error());

  auto offer = co_await pc->create_offer();
  if (!offer) co_return fail(offer.error());
  webrtc::SessionDescription local = *offer;
  if (auto set = co_await pc->set_local_description(std::move(local)); !set) {
    co_return fail(set.error());
  }
  if (auto sent = events->send_offer(sdp_offer_json(offer->sdp)); !sent) {
    co_return fail(sent.error());
  }
  log::info(kSessionTarget, "offer sent", {{"session", session_id}});

  const EffectivePermissions granted{
      .control = grant.control, .clipboard = grant.clipboard, .audio = grant.audio};
  auto [stop, stop_reader] = async::make_watch(false);
  auto [expiry, expiry_reader] = async::make_watch(grant.expires_at);
  co_return std::make_shared<SessionHandle>(
      session_id, std::move(pc), std::move(outgoing), std::move(stop), std::move(*video),
      std::move(*audio), std::move(*control), std::move(*input), PermissionWatch(granted),
      std::move(expiry), std::move(state_receiver), granted, std::move(events));
}

boost::asio::awaitable<Result<void>> restart_ice(SessionHandle& session) {
  auto& pc = *session.peer_connection;
  if (auto restarted = pc.restart_ice(); !restarted) co_return fail(restarted.error());
  auto offer = co_await pc.create_offer();
  if (!offer) co_return fail(offer.error());
  session.events->hold_candidates();
  webrtc::SessionDescription local = *offer;
  if (auto set = co_await pc.set_local_description(std::move(local)); !set) {
    co_return fail(set.error());
  }
  co_return session.events->send_offer(sdp_offer_json(offer->sdp));
}

}  // namespace crv
