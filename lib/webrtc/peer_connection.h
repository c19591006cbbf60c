// A WebRTC peer connection as the session uses it: local tracks and data channels, the
// offer/answer exchange, trickle ICE, and close. Methods are called on the runtime (one
// io_context thread); the stack does its own work on its threads. The observer is called on the
// runtime, in the order the stack reported; the peer connection keeps it until it is closed or
// released, whichever comes first, and never calls it after that.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webrtc/data_channel.h"
#include "webrtc/sample_track.h"
#include "webrtc/session_description.h"

namespace crv::webrtc {

enum class PeerConnectionState {
  Unspecified,
  New,
  Connecting,
  Connected,
  Disconnected,
  Failed,
  Closed
};

class PeerConnectionObserver {
 public:
  virtual ~PeerConnectionObserver() = default;
  // A candidate gathered after the local description was set.
  virtual void on_local_candidate(const LocalIceCandidate& candidate) = 0;
  // The overall state, reported on every change (closed once, when the connection is closed).
  virtual void on_connection_state(PeerConnectionState state) = 0;
};

class PeerConnection {
 public:
  PeerConnection() = default;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  virtual ~PeerConnection() = default;

  // Adds a track made by the same stack; its transceiver gets the stack's default direction.
  virtual boost::asio::awaitable<Result<void>> add_track(
      std::shared_ptr<LocalSampleTrack> track) = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label, DataChannelOptions options) = 0;

  // After restart_ice() the next offer carries new ICE credentials.
  virtual boost::asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  // Starts ICE gathering; candidates follow through the observer.
  virtual boost::asio::awaitable<Result<void>> set_local_description(
      SessionDescription description) = 0;
  virtual boost::asio::awaitable<Result<void>> set_remote_description(
      SessionDescription description) = 0;
  virtual boost::asio::awaitable<Result<void>> add_ice_candidate(IceCandidate candidate) = 0;

  // Fails where the stack cannot restart ICE.
  virtual Result<void> restart_ice() = 0;

  // Stops all media and channels, reports the closed state and releases the observer. Closing
  // again succeeds at once.
  virtual boost::asio::awaitable<Result<void>> close() = 0;
};

}  // namespace crv::webrtc
