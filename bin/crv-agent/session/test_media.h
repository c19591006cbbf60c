// For test harnesses (the browser end-to-end test, the loopback bench), not for the agent's own
// sessions: plays a moving test pattern, encoded with our H.264 encoder, and Opus silence into a
// session from its first "connected" until the session ends or stops, and answers the viewer's
// keyframe requests. An interruption is recovered as the session driver does it, where asked: a
// wait, then one ICE restart with a new offer. With create_peer_session, apply_remote_description and add_remote_candidate
// it makes a complete sender against any signaling `Outgoing` queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "crv-agent/session/peer_session.h"

namespace crv {

struct TestMediaOptions {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  float fps = 30.0f;
  std::uint32_t bitrate_kbps = 1000;
  // How long "disconnected" may last before ICE is restarted ("failed" restarts at once); none:
  // no restart, and "failed" ends the media.
  std::optional<std::chrono::milliseconds> restart_after;
  // How long a restarted connection has to report "connected" again.
  std::chrono::milliseconds restart_limit{15000};
};

struct TestMediaReport {
  std::uint64_t frames = 0;         // video samples written
  std::uint64_t audio_packets = 0;  // Opus samples written
  std::uint64_t keyframe_requests = 0;
  std::uint64_t ice_restarts = 0;
  bool connected = false;
  // Why it stopped: "stop" (the stop signal), "failed" (also a restart that did not recover),
  // "restart failed: <error>", the reason of an Ended event, "closed" (the state events ended) or
  // "no state events" (another task had taken them).
  std::string end;
};

// Takes the session's state events (the session driver must not run as well).
boost::asio::awaitable<TestMediaReport> run_test_media(std::shared_ptr<SessionHandle> session,
                                                       async::Clock& clock,
                                                       TestMediaOptions options = {});

}  // namespace crv
