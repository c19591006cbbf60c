// Decides which connection state to report from the stack's own state and the remote's RTCP.
// The stack keeps saying "connected" when the remote simply vanishes, so while it does, silence
// is reported: "disconnected" after a quiet spell, "failed" if it lasts. RTCP arriving again
// after "disconnected" reports "connected"; "failed" stays until the stack moves on. Pure and
// single-threaded: the owner feeds it events and the time.
#pragma once

#include <optional>

#include "base/async/clock.h"
#include "webrtc/peer_connection.h"
#include "webrtc/webrtc_stack.h"

namespace crv::webrtc {

class LivenessWatch {
 public:
  using TimePoint = async::Clock::TimePoint;

  explicit LivenessWatch(LivenessLimits limits) : limits_(limits) {}

  // Each returns the state to report when the reported state changes.
  std::optional<PeerConnectionState> on_stack_state(PeerConnectionState state, TimePoint now);
  std::optional<PeerConnectionState> on_rtcp(TimePoint now);
  std::optional<PeerConnectionState> on_time(TimePoint now);

  // When on_time() may next change something; none while silence is not being watched.
  [[nodiscard]] std::optional<TimePoint> next_deadline() const;
  // When the owner should call on_time() next, if it is not told of anything but RTCP
  // meanwhile: the next deadline, but no later than the earliest one that RTCP arriving from
  // `now` on could set. So RTCP never needs to wake the owner; only a stack state that starts
  // the watch does (none here means nothing to watch until then).
  [[nodiscard]] std::optional<TimePoint> next_check(TimePoint now) const;
  [[nodiscard]] PeerConnectionState reported() const { return reported_; }

 private:
  std::optional<PeerConnectionState> report(PeerConnectionState state);
  [[nodiscard]] PeerConnectionState evaluate(TimePoint now) const;

  LivenessLimits limits_;
  PeerConnectionState stack_ = PeerConnectionState::New;
  PeerConnectionState reported_ = PeerConnectionState::New;
  TimePoint quiet_since_{};
  bool rtcp_seen_ = false;
  bool failed_ = false;  // silence lasted; stays until the stack leaves "connected"
};

}  // namespace crv::webrtc
