#include "crv-agent/session/test_media.h"

#include <gtest/gtest.h>

#include "crv-agent/session/session_test_support.h"
#include "webrtc/fake_stack.h"

namespace crv {
namespace {

using namespace std::chrono_literals;

TEST(TestMedia, StreamsFromConnectedUntilTheSessionFailsAndAnswersKeyframeRequests) {
  boost::asio::io_context io;
  async::FakeClock clock;
  webrtc::FakeWebRtcStack stack;
  auto [outgoing, sent] = async::make_queue<Outgoing>();
  auto session =
      *testing::run_now(io, create_peer_session(stack, {.session_id = "t"}, {}, outgoing, false));
  ASSERT_TRUE(session);
  auto pc = stack.last();

  std::optional<TestMediaReport> report;
  boost::asio::co_spawn(io, run_test_media(*session, clock, {.width = 64, .height = 48}),
                        [&](std::exception_ptr e, TestMediaReport r) {
                          if (e) std::rethrow_exception(e);
                          report = r;
                        });
  clock.run_for(io, 1s);
  EXPECT_TRUE(pc->tracks[0]->written.empty()) << "nothing before connected";

  pc->report_state(webrtc::PeerConnectionState::Connected);
  clock.run_for(io, 1s);
  const auto frames = pc->tracks[0]->written.size();
  EXPECT_GE(frames, 25u);
  EXPECT_GE(pc->tracks[1]->written.size(), 45u);

  pc->receive_rtcp(webrtc::rtcp::build_pli(1, *pc->tracks[0]->ssrc));
  clock.run_for(io, 100ms);
  pc->report_state(webrtc::PeerConnectionState::Failed);
  async::run_until_idle(io);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->connected);
  EXPECT_EQ(report->end, "failed");
  EXPECT_EQ(report->keyframe_requests, 1u);
  EXPECT_GE(report->frames, frames);
}

// The harness recovers as the session driver does: a restart after the wait (at once after
// "failed"), none while "connected" comes back in time, and "failed" when a restart does not.
TEST(TestMedia, RestartsIceAfterAnInterruptionWhereAsked) {
  boost::asio::io_context io;
  async::FakeClock clock;
  webrtc::FakeWebRtcStack stack;
  auto [outgoing, sent] = async::make_queue<Outgoing>();
  auto session =
      *testing::run_now(io, create_peer_session(stack, {.session_id = "t"}, {}, outgoing, false));
  ASSERT_TRUE(session);
  auto pc = stack.last();
  std::optional<TestMediaReport> report;
  boost::asio::co_spawn(
      io,
      run_test_media(*session, clock,
                     {.width = 64, .height = 48, .restart_after = 500ms, .restart_limit = 2s}),
      [&](std::exception_ptr e, TestMediaReport r) {
        if (e) std::rethrow_exception(e);
        report = r;
      });
  using S = webrtc::PeerConnectionState;
  pc->report_state(S::Connected);
  clock.run_for(io, 100ms);
  const int offers = pc->offers_created;

  pc->report_state(S::Disconnected);  // back within the wait: no restart
  clock.run_for(io, 400ms);
  pc->report_state(S::Connected);
  clock.run_for(io, 1s);
  EXPECT_EQ(pc->offers_created, offers);

  pc->report_state(S::Disconnected);
  clock.run_for(io, 499ms);
  EXPECT_EQ(pc->offers_created, offers);
  clock.run_for(io, 2ms);
  EXPECT_EQ(pc->offers_created, offers + 1);
  pc->report_state(S::Connected);
  clock.run_for(io, 100ms);

  pc->report_state(S::Failed);  // restarts at once, then the restart does not recover
  clock.run_for(io, 1ms);
  EXPECT_EQ(pc->offers_created, offers + 2);
  EXPECT_FALSE(report);
  clock.run_for(io, 2s);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->end, "failed");
  EXPECT_EQ(report->ice_restarts, 2u);
}

}  // namespace
}  // namespace crv
