// For test harnesses (the browser end-to-end test, the loopback bench), not for the agent's own
// sessions: plays a moving test pattern, encoded with our H.264 encoder, and Opus silence into a
// session from its first "connected" until the session ends or stops, and answers the viewer's
// keyframe requests. With create_peer_session, apply_remote_description and add_remote_candidate
// it makes a complete sender against any signaling `Outgoing` queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "crv-agent/session/peer_session.h"

namespace crv {

struct TestMediaOptions {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  float fps = 30.0f;
  std::uint32_t bitrate_kbps = 1000;
};

struct TestMediaReport {
  std::uint64_t frames = 0;         // video samples written
  std::uint64_t audio_packets = 0;  // Opus samples written
  std::uint64_t keyframe_requests = 0;
  bool connected = false;
  // Why it stopped: "stop" (the stop signal), "failed", the reason of an Ended event, "closed"
  // (the state events ended) or "no state events" (another task had taken them).
  std::string end;
};

// Takes the session's state events (the session driver must not run as well).
boost::asio::awaitable<TestMediaReport> run_test_media(std::shared_ptr<SessionHandle> session,
                                                       async::Clock& clock,
                                                       TestMediaOptions options = {});

}  // namespace crv
