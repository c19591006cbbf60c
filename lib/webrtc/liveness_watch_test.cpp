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

// The owner as the peer connection runs it: it is not woken by RTCP, only calls on_time() at
// the times next_check() gave it. Every change must still be reported on time.
struct Owner {
  struct Change {
    std::chrono::milliseconds at;
    State state;
    bool operator==(const Change&) const = default;
  };

  // Runs from t0 to t0 + end in 1 ms steps; RTCP arrives at the given offsets.
  std::vector<Change> run(LivenessWatch& watch, LivenessWatch::TimePoint t0,
                          const std::vector<std::chrono::milliseconds>& rtcp,
                          std::chrono::milliseconds end) {
    std::vector<Change> changes;
    auto note = [&](std::chrono::milliseconds at, std::optional<State> s) {
      if (s) changes.push_back({at, *s});
    };
    note(0ms, watch.on_stack_state(State::Connected, t0));
    auto check = watch.next_check(t0);
    auto next_rtcp = rtcp.begin();
    for (auto at = 0ms; at <= end; ++at) {
      for (; next_rtcp != rtcp.end() && *next_rtcp == at; ++next_rtcp) {
        note(at, watch.on_rtcp(t0 + at));
      }
      if (check && t0 + at >= *check) {
        ++wakes;
        note(at, watch.on_time(t0 + at));
        check = watch.next_check(t0 + at);
      }
    }
    return changes;
  }
  int wakes = 0;
};

std::vector<std::chrono::milliseconds> every(std::chrono::milliseconds from,
                                             std::chrono::milliseconds to,
                                             std::chrono::milliseconds step) {
  std::vector<std::chrono::milliseconds> out;
  for (auto at = from; at <= to; at += step) out.push_back(at);
  return out;
}

TEST_F(LivenessWatchTest, RtcpNeverNeedsToWakeTheOwner) {
  // The first RTCP brings the deadline forward (15 s to 6 s), and so does RTCP after
  // "disconnected" (failed at 35 s, disconnected again at 31 s).
  auto rtcp = every(7s, 20s, 40ms);
  rtcp.insert(rtcp.begin(), 1s);
  rtcp.push_back(26s);
  Owner owner;
  using Change = Owner::Change;
  EXPECT_EQ(owner.run(watch, t0, rtcp, 45s), (std::vector<Change>{{0s, State::Connected},
                                                                  {6s, State::Disconnected},
                                                                  {7s, State::Connected},
                                                                  {25s, State::Disconnected},
                                                                  {26s, State::Connected},
                                                                  {31s, State::Disconnected},
                                                                  {41s, State::Failed}}));
  EXPECT_LT(owner.wakes, 20) << "about 330 RTCP packets, a wake every few seconds at most";
}

TEST_F(LivenessWatchTest, AStillScreenStaysConnected) {
  // A still screen is re-sent once a second, and the viewer's reports follow it.
  Owner owner;
  EXPECT_EQ(owner.run(watch, t0, every(500ms, 60s, 1s), 61s),
            (std::vector<Owner::Change>{{0s, State::Connected}}));
}

}  // namespace
}  // namespace crv::webrtc
