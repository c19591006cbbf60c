// create_peer_session on the process's real WebRTC stack (GStreamer's webrtcbin where the build
// has it; elsewhere the test is skipped). The offer must match the one the fake stack renders.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>

#include "crv-agent/session/peer_session.h"
#include "crv-agent/session/session_test_support.h"

// Linking the WebRTC stack loads GLib, which allocates its quark table in a library constructor
// and keeps it for the process's life; the sanitizer build's leak checker would report it. The
// quick stacks of this binary cannot name the constructor, so GLib's allocations are let go here;
// the WebRTC library's own tests check them with full stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace crv {
namespace {

class RealStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = webrtc::create_webrtc_stack(io.get_executor(), clock);
    if (!made) GTEST_SKIP() << made.error().text();
    stack = *made;
  }

  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!out && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(out) << "timed out";
    return std::move(*out);
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  async::RealClock clock;
  std::shared_ptr<webrtc::WebRtcStack> stack;
};

TEST_F(RealStackTest, OffersExactlyTheSessionsCodecsTracksAndChannels) {
  auto [outgoing, sent] = async::make_queue<Outgoing>();
  const TicketGrant grant{.session_id = "s-1", .expires_at = 10};
  auto session = await(create_peer_session(*stack, grant, {}, outgoing, false));
  ASSERT_TRUE(session) << session.error().text();
  const auto messages = testing::drain(sent);
  ASSERT_FALSE(messages.empty());
  const auto* offer = std::get_if<outgoing::SdpOffer>(&messages[0]);
  ASSERT_TRUE(offer) << "the offer comes first";
  const std::string sdp = offer->description.at("sdp");
  const auto video = await((*session)->video_track->ssrcs());
  const auto audio = await((*session)->audio_track->ssrcs());
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  testing::expect_session_offer(sdp, video[0], audio[0]);
  EXPECT_EQ(sdp.find("sprop-"), std::string::npos);

  // The session's ICE restart sends a new offer with new credentials.
  auto restarted = await(restart_ice(**session));
  ASSERT_TRUE(restarted) << restarted.error().text();
  const auto again = testing::drain(sent);
  const auto reoffer = std::ranges::find_if(
      again, [](const Outgoing& m) { return std::holds_alternative<outgoing::SdpOffer>(m); });
  ASSERT_NE(reoffer, again.end());
  const std::string resdp = std::get<outgoing::SdpOffer>(*reoffer).description.at("sdp");
  auto ufrag = [](const std::string& text) {
    const auto at = text.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\r', at) - at);
  };
  EXPECT_NE(ufrag(resdp), "");
  EXPECT_NE(ufrag(resdp), ufrag(sdp));
  EXPECT_TRUE(await((*session)->peer_connection->close()));
}

TEST_F(RealStackTest, RelayOnlyWithoutTurnIsRefusedBeforeAnythingIsBuilt) {
  auto [outgoing, sent] = async::make_queue<Outgoing>();
  const std::vector<IceServer> servers = {{.urls = {"stun:stun.example.org:3478"}}};
  auto session = await(create_peer_session(*stack, {.session_id = "s-2"}, servers, outgoing, true));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "Relay-only ICE transport policy configured, but no TURN/TURNS servers are available");
  EXPECT_TRUE(testing::drain(sent).empty());
}

}  // namespace
}  // namespace crv
