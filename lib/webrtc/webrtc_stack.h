// The WebRTC stack: builds peer connections and local tracks. One per process (or per test); it
// must outlive the peer connections it built. Called on the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/error.h"
#include "webrtc/ice_config.h"
#include "webrtc/interceptor.h"
#include "webrtc/media_engine.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sample_track.h"

namespace crv::webrtc {

class WebRtcStack {
 public:
  WebRtcStack() = default;
  WebRtcStack(const WebRtcStack&) = delete;
  WebRtcStack& operator=(const WebRtcStack&) = delete;
  virtual ~WebRtcStack() = default;

  // Fails for a configuration that validate_ice_config() refuses, and for what the stack itself
  // cannot set up. Offers exactly the engine's codecs and header extensions.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_peer_connection(
      MediaEngine engine, InterceptorChain interceptors, PeerConnectionConfig config,
      std::shared_ptr<PeerConnectionObserver> observer) = 0;

  // A track for the codec; fails when the stack has no packetiser for its MIME type.
  virtual Result<std::shared_ptr<LocalSampleTrack>> create_sample_track(RtpCodec codec,
                                                                        std::string track_id,
                                                                        std::string stream_id) = 0;
};

// How long the remote may stay silent (no RTCP at all) before the stack, which cannot see a
// vanished peer otherwise, reports the connection disconnected and then failed.
struct LivenessLimits {
  // Silence after the last RTCP before "disconnected".
  std::chrono::milliseconds disconnected_after{5000};
  // Before any RTCP has arrived, the time from "connected" to "disconnected": media only starts
  // after the connection is up, and feedback follows the first packets.
  std::chrono::milliseconds first_rtcp_within{15000};
  // From "disconnected" to "failed" while the silence lasts.
  std::chrono::milliseconds failed_after{10000};

  bool operator==(const LivenessLimits&) const = default;
};

struct StackOptions {
  LivenessLimits liveness;
};

// The process's WebRTC stack (GStreamer's webrtcbin where it is built). Observers and
// coroutines resume on `executor`; `clock` times the liveness watch and must outlive the stack.
// Fails where the build has no stack or its plugins are missing.
Result<std::shared_ptr<WebRtcStack>> create_webrtc_stack(boost::asio::any_io_executor executor,
                                                         async::Clock& clock,
                                                         StackOptions options = {});

}  // namespace crv::webrtc
