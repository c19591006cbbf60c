/*
 * Tracks the stack's state and the time since the last RTCP, and turns each event into at most one
 * reported change. evaluate() derives the state the watch stands at, and report() keeps the last
 * reported state and latches failed_. next_deadline() and next_check() tell the owner when to call
 * on_time().
 */
#include "webrtc/liveness_watch.h"

#include <algorithm>

namespace crv::webrtc {

std::optional<PeerConnectionState> LivenessWatch::on_stack_state(PeerConnectionState state,
                                                                 TimePoint now) {
  // Only entering connected starts a fresh watch; a repeated connected report keeps the running
  // silence clock.
  if (state == PeerConnectionState::Connected && stack_ != PeerConnectionState::Connected) {
    quiet_since_ = now;
    rtcp_seen_ = false;
    failed_ = false;
  }
  stack_ = state;
  return report(evaluate(now));
}

std::optional<PeerConnectionState> LivenessWatch::on_rtcp(TimePoint now) {
  // RTCP outside connected is ignored, so it cannot revive a failed or closed stack.
  if (stack_ != PeerConnectionState::Connected) return std::nullopt;
  quiet_since_ = now;
  rtcp_seen_ = true;
  return report(evaluate(now));
}

std::optional<PeerConnectionState> LivenessWatch::on_time(TimePoint now) {
  return report(evaluate(now));
}

std::optional<LivenessWatch::TimePoint> LivenessWatch::next_deadline() const {
  if (stack_ != PeerConnectionState::Connected || failed_) return std::nullopt;
  const auto disconnected =
      quiet_since_ + (rtcp_seen_ ? limits_.disconnected_after : limits_.first_rtcp_within);
  if (reported_ != PeerConnectionState::Disconnected) return disconnected;
  // Once disconnected has been reported, the next step is failed, failed_after later.
  return disconnected + limits_.failed_after;
}

std::optional<LivenessWatch::TimePoint> LivenessWatch::next_check(TimePoint now) const {
  auto deadline = next_deadline();
  if (!deadline) return std::nullopt;
  // RTCP sets a deadline of its arrival plus disconnected_after; a reconnecting stack one of
  // first_rtcp_within. Either may come before the deadline known now.
  const auto soonest = now + std::min(limits_.disconnected_after, limits_.first_rtcp_within);
  return std::min(*deadline, soonest);
}

PeerConnectionState LivenessWatch::evaluate(TimePoint now) const {
  if (stack_ != PeerConnectionState::Connected) return stack_;
  if (failed_) return PeerConnectionState::Failed;
  const auto disconnected =
      quiet_since_ + (rtcp_seen_ ? limits_.disconnected_after : limits_.first_rtcp_within);
  // "failed" always follows a reported "disconnected", also when both limits ran out at once.
  if (now >= disconnected + limits_.failed_after &&
      reported_ == PeerConnectionState::Disconnected) {
    return PeerConnectionState::Failed;
  }
  if (now >= disconnected) return PeerConnectionState::Disconnected;
  return PeerConnectionState::Connected;
}

std::optional<PeerConnectionState> LivenessWatch::report(PeerConnectionState state) {
  // failed_ latches here, so later RTCP cannot bring the report back to connected until the stack
  // changes state.
  if (state == PeerConnectionState::Failed && stack_ == PeerConnectionState::Connected) {
    failed_ = true;
  }
  if (state == reported_) return std::nullopt;
  reported_ = state;
  return state;
}

}  // namespace crv::webrtc
