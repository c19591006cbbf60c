#include "webrtc/liveness_watch.h"

#include <gtest/gtest.h>

namespace crv::webrtc {
namespace {

using namespace std::chrono_literals;
using State = PeerConnectionState;

// Limits: 5 s after the last RTCP, 15 s before the first, failed 10 s after disconnected.
class LivenessWatchTest : public ::testing::Test {
 protected:
  LivenessWatch watch{LivenessLimits{}};
  LivenessWatch::TimePoint t0{std::chrono::seconds(1000)};
  auto at(std::chrono::milliseconds d) { return t0 + d; }
};

TEST_F(LivenessWatchTest, PassesTheStacksStatesThrough) {
  EXPECT_EQ(watch.on_stack_state(State::Connecting, at(0s)), State::Connecting);
  EXPECT_EQ(watch.on_stack_state(State::Connecting, at(0s)), std::nullopt);
  EXPECT_FALSE(watch.next_deadline()) << "nothing to watch before connected";
  EXPECT_EQ(watch.on_stack_state(State::Connected, at(1s)), State::Connected);
  EXPECT_EQ(watch.on_stack_state(State::Failed, at(2s)), State::Failed);
  EXPECT_FALSE(watch.next_deadline());
  EXPECT_EQ(watch.on_rtcp(at(3s)), std::nullopt) << "RTCP does not revive a failed stack";
}

TEST_F(LivenessWatchTest, SilenceIsDisconnectedThenFailedAndRtcpRecovers) {
  watch.on_stack_state(State::Connected, at(0s));
  EXPECT_EQ(watch.next_deadline(), at(15s)) << "the first RTCP may take longer";
  EXPECT_EQ(watch.on_rtcp(at(2s)), std::nullopt);
  EXPECT_EQ(watch.next_deadline(), at(7s));
  EXPECT_EQ(watch.on_time(at(6999ms)), std::nullopt);
  EXPECT_EQ(watch.on_time(at(7s)), State::Disconnected);
  EXPECT_EQ(watch.next_deadline(), at(17s));
  EXPECT_EQ(watch.on_rtcp(at(8s)), State::Connected) << "feedback again: recovered";
  EXPECT_EQ(watch.on_time(at(13s)), State::Disconnected);
  EXPECT_EQ(watch.on_time(at(23s)), State::Failed);
  EXPECT_FALSE(watch.next_deadline());
  EXPECT_EQ(watch.on_rtcp(at(24s)), std::nullopt) << "failed stays";
  EXPECT_EQ(watch.on_stack_state(State::Closed, at(25s)), State::Closed);
}

TEST_F(LivenessWatchTest, FailedAlwaysFollowsDisconnected) {
  watch.on_stack_state(State::Connected, at(0s));
  watch.on_rtcp(at(1s));
  EXPECT_EQ(watch.on_time(at(60s)), State::Disconnected) << "a late timer still reports both";
  EXPECT_EQ(watch.next_deadline(), at(16s));
  EXPECT_EQ(watch.on_time(at(60s)), State::Failed);
}

TEST_F(LivenessWatchTest, ReconnectingStartsAFreshWatch) {
  watch.on_stack_state(State::Connected, at(0s));
  watch.on_time(at(15s));
  EXPECT_EQ(watch.on_stack_state(State::Disconnected, at(16s)), std::nullopt) << "already reported";
  EXPECT_EQ(watch.on_stack_state(State::Connected, at(17s)), State::Connected);
  EXPECT_EQ(watch.next_deadline(), at(32s));
}

}  // namespace
}  // namespace crv::webrtc
