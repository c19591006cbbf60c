// A local track fed with encoded samples (H.264 access units, Opus packets), which the stack
// packetises as RTP of the track's codec. It also hands out the RTCP feedback the remote sends
// about it. Methods are called on the runtime; one write and one RTCP read in flight at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/error.h"
#include "webrtc/media_engine.h"
#include "webrtc/rtcp.h"

namespace crv::webrtc {

struct Sample {
  std::vector<std::uint8_t> data;  // moved into the stack, not copied
  async::Clock::TimePoint timestamp{};
  // The RTP timestamp of the next sample advances by this much at the codec's clock rate.
  async::Clock::Duration duration{};
};

class LocalSampleTrack {
 public:
  LocalSampleTrack() = default;
  LocalSampleTrack(const LocalSampleTrack&) = delete;
  LocalSampleTrack& operator=(const LocalSampleTrack&) = delete;
  virtual ~LocalSampleTrack() = default;

  [[nodiscard]] virtual const std::string& id() const = 0;
  [[nodiscard]] virtual const std::string& stream_id() const = 0;
  [[nodiscard]] virtual const RtpCodec& codec() const = 0;

  // Fails before the track is added to a peer connection and after it was closed.
  virtual boost::asio::awaitable<Result<void>> write_sample(Sample sample) = 0;

  // The SSRCs under which the track is sent; empty before it is added to a peer connection.
  virtual boost::asio::awaitable<std::vector<std::uint32_t>> ssrcs() = 0;

  // The next batch of feedback about this track that the application stages let through, in
  // arrival order. Fails once the track's sender is closed.
  virtual boost::asio::awaitable<Result<std::vector<rtcp::Feedback>>> read_rtcp() = 0;
};

}  // namespace crv::webrtc
