/*
 * Drives create_peer_session and restart_ice against the fake WebRTC stack on a local io_context,
 * then checks what was sent on the signaling queue, what the fake peer connection was asked for,
 * and the returned handle. The fixture wires a queue so that every sent message can be drained
 * from `sent`. Failures are injected per operation through the fake stack's failure table, and
 * each failing step must surface its own error unwrapped, send nothing and release the peer
 * connection.
 */
#include "crv-agent/session/peer_session.h"

#include <gtest/gtest.h>

#include "crv-agent/lib/log_capture.h"
#include "crv-agent/session/feedback_forwarder.h"
#include "crv-agent/session/session_test_support.h"
#include "webrtc/fake_stack.h"

namespace crv {
namespace {

using testing::drain;
using testing::run_now;
using webrtc::FakeOp;

// Mixed permissions, so the handle's watch can be checked field by field against the ticket.
const TicketGrant kGrant{.session_id = "s-1",
                         .expires_at = 1'700'000'600,
                         .control = true,
                         .clipboard = false,
                         .audio = true};

class PeerSessionTest : public ::testing::Test {
 protected:
  // Drives the set-up coroutine to completion on `io` and unwraps the outer value, leaving the
  // coroutine's own Result.
  Result<std::shared_ptr<SessionHandle>> create(TicketGrant grant = kGrant,
                                                std::vector<IceServer> servers = {},
                                                bool relay_only = false) {
    return *run_now(
        io, create_peer_session(stack, std::move(grant), std::move(servers), outgoing, relay_only));
  }

  boost::asio::io_context io;
  webrtc::FakeWebRtcStack stack;
  // Declared before `sent` on purpose: members initialise in declaration order, so the lambda
  // below assigns the queue's sender after `outgoing` exists; reversed, the default initialisation
  // would overwrite it.
  OutgoingSender outgoing;
  OutgoingReceiver sent = [this] {
    auto [sender, receiver] = async::make_queue<Outgoing>();
    outgoing = std::move(sender);
    return std::move(receiver);
  }();
};

TEST_F(PeerSessionTest, OffersExactlyTheSessionsCodecsTracksAndChannels) {
  testing::LogCapture log;
  auto session = create();
  ASSERT_TRUE(session) << session.error().text();
  auto pc = stack.last();
  ASSERT_TRUE(pc);

  const auto messages = drain(sent);
  ASSERT_EQ(messages.size(), 1u);
  const auto* offer = std::get_if<outgoing::SdpOffer>(&messages[0]);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->session_id, "s-1");
  const std::string sdp = offer->description.at("sdp");
  EXPECT_EQ(*serialize_outgoing(messages[0]),
            R"({"type":"sdp.offer","sessionId":"s-1","description":{"sdp":)" + Json(sdp).dump() +
                R"(,"type":"offer"}})");
  // The offer is sent as the SDP object `{sdp, type}` under the session id; the text sent must be
  // the exact description applied locally.
  EXPECT_EQ(pc->local_description->sdp, sdp) << "the offer sent is the one applied";
  testing::expect_session_offer(sdp, *pc->tracks[0]->ssrc, *pc->tracks[1]->ssrc);
  EXPECT_EQ(log.count(R"(INFO crv_agent::session: offer sent session="s-1")"), 1);

  // What the stack was asked for, beyond what the offer shows.
  EXPECT_EQ(pc->engine.codecs(),
            (std::vector<webrtc::RtpCodec>{[] {
                                             auto c = video_codec();
                                             c.feedback.push_back({"transport-cc", ""});
                                             return c;
                                           }(),
                                           [] {
                                             auto c = audio_codec();
                                             c.feedback = {{"transport-cc", ""}};
                                             return c;
                                           }()}));
  // Each stage is a variant, so its index identifies the interceptor type; positions 4000 to 14000
  // must map to indices 0 to 5 in the order session_interceptors adds them.
  std::vector<std::pair<int, std::size_t>> stages;
  for (const auto& [position, stage] : pc->interceptors.stages()) {
    stages.emplace_back(position, stage.index());
  }
  EXPECT_EQ(stages, (std::vector<std::pair<int, std::size_t>>{
                        {4000, 0}, {7000, 1}, {8000, 2}, {10000, 3}, {11000, 4}, {14000, 5}}));
  const auto& last = std::get<5>(pc->interceptors.stages().at(14000));
  EXPECT_TRUE(std::dynamic_pointer_cast<FeedbackForwarder>(last));
  ASSERT_EQ(pc->channels.size(), 2u);
  EXPECT_EQ(pc->channels[0]->label(), "control");
  // "control" keeps the default options (reliable and ordered), while only "input" drops messages
  // when behind.
  EXPECT_EQ(pc->channels[0]->options(), webrtc::DataChannelOptions{});
  EXPECT_EQ(pc->channels[1]->label(), "input");
  EXPECT_EQ(pc->channels[1]->options(), (webrtc::DataChannelOptions{.drops_when_behind = true}));

  // The handle.
  auto& handle = **session;
  EXPECT_EQ(handle.session_id, "s-1");
  EXPECT_EQ(handle.video_track->id(), "screen");
  EXPECT_EQ(handle.audio_track->id(), "audio");
  EXPECT_EQ(handle.video_track->stream_id(), "corvane");
  EXPECT_EQ(handle.control_channel.get(), pc->channels[0].get());
  EXPECT_FALSE(handle.stop.get().value);
  EXPECT_EQ(handle.permissions.get().value,
            (EffectivePermissions{.control = true, .clipboard = false, .audio = true}));
  EXPECT_EQ(handle.granted, handle.permissions.get().value);
  EXPECT_EQ(handle.ticket_expiry.get().value, 1'700'000'600);
  // The state-event receiver is handed out once; a second take yields nothing.
  EXPECT_TRUE(handle.state_events.take());
  EXPECT_FALSE(handle.state_events.take()) << "taken once";
}

// Permissions limit what the session may do later, not what is negotiated: an empty grant still
// builds both tracks and both channels.
TEST_F(PeerSessionTest, ATicketGrantingNothingStillGetsEveryTrackAndChannel) {
  auto session = create({.session_id = "s-2", .expires_at = 5});
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)->permissions.get().value, EffectivePermissions{});
  EXPECT_EQ((*session)->granted, EffectivePermissions{});
  EXPECT_TRUE((*session)->video_track && (*session)->audio_track);
  EXPECT_TRUE((*session)->control_channel && (*session)->input_channel);
}

// Servers are copied in order with all their URLs; a missing username or credential becomes an
// empty string, and relay_only only switches the transport policy.
TEST(IceConfiguration, CopiesServersAsGivenAndSetsThePolicy) {
  const std::vector<IceServer> servers = {
      {.urls = {"stun:a.example.org", "stun:b.example.org:3479"}},
      {.urls = {"turn:t.example.org?transport=tcp"}, .username = "u", .credential = "p"}};
  const auto all = ice_configuration(servers, false);
  EXPECT_EQ(all.ice_transport_policy, webrtc::IceTransportPolicy::All);
  EXPECT_EQ(all.ice_servers, (std::vector<webrtc::IceServerConfig>{
                                 {{"stun:a.example.org", "stun:b.example.org:3479"}, "", ""},
                                 {{"turn:t.example.org?transport=tcp"}, "u", "p"}}));
  EXPECT_EQ(ice_configuration(servers, true).ice_transport_policy,
            webrtc::IceTransportPolicy::Relay);
  EXPECT_TRUE(ice_configuration({}, false).ice_servers.empty());
}

TEST_F(PeerSessionTest, EachFailingStepEndsTheSetUpWithItsOwnErrorAndSendsNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<IceServer> servers;
    bool relay_only;
    std::string error;
  };
  // The first two cases need no arrange step because the stack rejects the configuration itself. A
  // trailing 1 targets the second call of that operation, matching the case name: audio after
  // video, input after control.
  const Case cases[] = {
      {"relay without TURN",
       [] {},
       {{.urls = {"stun:s.example.org"}}},
       true,
       "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available"},
      {"invalid server url",
       [] {},
       {{.urls = {"http://s.example.org"}}},
       false,
       R"(invalid ICE server URL "http://s.example.org": unknown scheme)"},
      {"peer connection",
       [&] { stack.failures->fail(FakeOp::CreatePeerConnection, "pc"); },
       {},
       false,
       "pc"},
      {"video track",
       [&] { stack.failures->fail(FakeOp::CreateSampleTrack, "vt"); },
       {},
       false,
       "vt"},
      {"adding audio", [&] { stack.failures->fail(FakeOp::AddTrack, "aa", 1); }, {}, false, "aa"},
      {"input channel",
       [&] { stack.failures->fail(FakeOp::CreateDataChannel, "in", 1); },
       {},
       false,
       "in"},
      {"offer", [&] { stack.failures->fail(FakeOp::CreateOffer, "of"); }, {}, false, "of"},
      {"local description",
       [&] { stack.failures->fail(FakeOp::SetLocalDescription, "ld"); },
       {},
       false,
       "ld"},
  };
  // Cases run one after another on the same fixture, so each also checks that the previous failure
  // left nothing queued.
  for (const auto& c : cases) {
    c.arrange();
    auto session = create(kGrant, c.servers, c.relay_only);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().text(), c.error) << c.name;
    // The step's error is returned as is, with no context wrapped around it.
    EXPECT_EQ(session.error().cause(), nullptr) << c.name << ": no context added";
    EXPECT_TRUE(drain(sent).empty()) << c.name;
    EXPECT_FALSE(stack.last()) << c.name << ": the peer connection was released";
  }
}

TEST_F(PeerSessionTest, AClosedSignalingQueueFailsTheSetUp) {
  // Replacing the receiver drops the only reader of the queue `outgoing` writes to, so sending the
  // offer fails after the local description is already set.
  sent = async::make_queue<Outgoing>().second;  // the writer has gone
  auto session = create();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "the signaling connection has gone: the offer cannot be sent");
}

// Candidates gathered while the local description is set are held and sent only after the offer;
// the one gathered later goes out at once, giving offer plus three candidates.
TEST_F(PeerSessionTest, CandidatesFollowTheOfferTheyBelongTo) {
  // Gathering starts when the local description is set, before the offer is queued.
  stack.candidates_on_set_local = {{"1 1 UDP 2122260223 192.0.2.2 40000 typ host", 0},
                                   {"2 1 UDP 2122260223 192.0.2.2 40001 typ host", 0}};
  auto session = create();
  ASSERT_TRUE(session);

  stack.last()->gather({"3 1 TCP 1518280447 192.0.2.2 9 typ host tcptype active", 0});
  const auto messages = drain(sent);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<outgoing::SdpOffer>(messages[0]));
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < messages.size(); ++i)
    texts.push_back(*serialize_outgoing(messages[i]));
  // A candidate carries its m-line index, an empty sdpMid and a null usernameFragment.
  EXPECT_EQ(
      texts[0],
      R"({"type":"ice.candidate","sessionId":"s-1","candidate":{"candidate":"candidate:1 1 UDP 2122260223 192.0.2.2 40000 typ host","sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})");
  EXPECT_NE(texts[1].find("40001"), std::string::npos);
  EXPECT_NE(texts[2].find("tcptype active"), std::string::npos) << "after the offer: at once";
}

TEST_F(PeerSessionTest, IceRestartSendsANewOfferWithNewCredentials) {
  auto session = create();
  ASSERT_TRUE(session);
  drain(sent);
  auto pc = stack.last();
  // Set after creation so that only the restart's set_local_description gathers this candidate,
  // which must follow the new offer.
  pc->candidates_on_set_local = {{"9 1 UDP 1 192.0.2.2 40009 typ host", 0}};
  ASSERT_TRUE(*run_now(io, restart_ice(**session)));
  const auto messages = drain(sent);
  ASSERT_EQ(messages.size(), 2u);
  const auto& offer = std::get<outgoing::SdpOffer>(messages[0]);
  const std::string sdp = offer.description.at("sdp");
  // The fake stack hands out a new ufrag on restart; finding it shows the restarted credentials
  // reached the offer.
  EXPECT_NE(sdp.find("a=ice-ufrag:fakeufrag1"), std::string::npos);
  EXPECT_EQ(pc->local_description->sdp, sdp);
  EXPECT_TRUE(std::holds_alternative<outgoing::IceCandidate>(messages[1]));

  // A failing restart stops before any offer is created, so nothing reaches the queue.
  stack.failures->fail(FakeOp::RestartIce, "ICE restart is not supported by this WebRTC stack");
  auto failed = *run_now(io, restart_ice(**session));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "ICE restart is not supported by this WebRTC stack");
  EXPECT_TRUE(drain(sent).empty());
}

}  // namespace
}  // namespace crv
