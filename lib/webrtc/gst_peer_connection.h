// Internal to the GStreamer implementation: the webrtcbin peer connection and its tracks.
#pragma once

#include <gst/gst.h>

#include <memory>

#include "base/async/blocking.h"
#include "webrtc/stack_support.h"
#include "webrtc/webrtc_stack.h"

namespace crv::webrtc::gst {

struct StackContext {
  boost::asio::any_io_executor executor;
  async::Clock* clock = nullptr;
  LivenessLimits liveness;
  // Stops pipelines off the runtime (stopping joins GStreamer's streaming threads), each on a
  // thread of its own: a pipeline that never stops holds up no other.
  async::ThreadPerCall teardown;
};

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_gst_peer_connection(
    const StackContext& context, MediaEngine engine, InterceptorChain interceptors,
    PeerConnectionConfig config, std::shared_ptr<PeerConnectionObserver> observer);

// The pipeline of a peer connection made here, until it is closed; none for another stack's.
// For tests that watch what a close gives back.
GstElement* pipeline_for_testing(PeerConnection& peer_connection);

std::shared_ptr<LocalSampleTrack> create_gst_sample_track(RtpCodec codec, std::string track_id,
                                                          std::string stream_id);

}  // namespace crv::webrtc::gst
