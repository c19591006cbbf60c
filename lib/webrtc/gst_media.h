// Internal to the GStreamer implementation: a track's and a channel's GStreamer side, and how our
// configuration is written as caps and ICE URIs.
#pragma once

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <optional>
#include <string>
#include <vector>

#include "webrtc/gst_support.h"
#include "webrtc/ice_config.h"
#include "webrtc/media_engine.h"
#include "webrtc/stack_support.h"

namespace crv::webrtc::gst {

// One row of a transceiver's codec preferences, with the kind's header extensions.
StructurePtr codec_structure(const RtpCodec& codec, const std::vector<HeaderExtension>& extensions);
// The encoded stream an appsrc announces for the codec.
CapsPtr sample_caps(const RtpCodec& codec);
// For the user information of a TURN URI.
std::string percent_encode(std::string_view text);
// "host:port", an IPv6 host in brackets.
std::string host_port(const IceUrl& url);

// Writes samples into its appsrc once the peer connection has bound it.
class GstSampleTrack final : public SampleTrackBase {
 public:
  using SampleTrackBase::SampleTrackBase;

  boost::asio::awaitable<Result<void>> write_sample(Sample sample) override;
  boost::asio::awaitable<std::vector<std::uint32_t>> ssrcs() override;

  // The track holds its appsrc, not the pipeline: the pipeline goes when its peer connection
  // closes, whoever still holds the track.
  void bind(Ptr<GstElement> appsrc, std::uint32_t ssrc);

 private:
  Ptr<GstElement> appsrc_;
  std::uint32_t ssrc_ = 0;
  std::optional<GstClockTime> next_pts_;
};

class GstDataChannel final : public DataChannelBase {
 public:
  GstDataChannel(std::string label, DataChannelOptions options,
                 ChannelEvents events, GstWebRTCDataChannel* channel)
      : DataChannelBase(std::move(label), std::move(options), std::move(events)),
        channel_(channel) {}

  boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> data) override;

 private:
  GPtr<GstWebRTCDataChannel> channel_;
};

}  // namespace crv::webrtc::gst
