// What a peer connection offers: its codecs with their RTCP feedback, and the RTP header
// extensions. Filled once before the peer connection is built; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::webrtc {

enum class MediaKind { Video, Audio };

inline constexpr std::string_view kMimeTypeH264 = "video/H264";
inline constexpr std::string_view kMimeTypeOpus = "audio/opus";

inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kSdesRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kSdesRepairedRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// More distinct header extensions than this are refused.
inline constexpr std::size_t kMaxHeaderExtensions = 16;

struct RtcpFeedback {
  std::string type;       // "nack", "ccm", "transport-cc", ...
  std::string parameter;  // "", "pli", "fir", ...

  bool operator==(const RtcpFeedback&) const = default;
};

struct RtpCodec {
  MediaKind kind = MediaKind::Video;
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::uint8_t payload_type = 0;
  std::string fmtp;  // "a=fmtp" parameters as written in the offer
  std::vector<RtcpFeedback> feedback;

  bool operator==(const RtpCodec&) const = default;
};

struct HeaderExtension {
  MediaKind kind = MediaKind::Video;
  std::string uri;
  std::uint8_t id = 0;  // the same URI gets the same id in every kind

  bool operator==(const HeaderExtension&) const = default;
};

class MediaEngine {
 public:
  // Codecs are offered in registration order.
  void register_codec(RtpCodec codec);
  // Adds the feedback to every codec of the kind registered so far that lacks it.
  void register_feedback(MediaKind kind, const RtcpFeedback& feedback);
  // Ids follow the order in which URIs are first registered (1, 2, ...). Registering a URI again
  // for the same kind changes nothing.
  Result<void> register_header_extension(MediaKind kind, std::string_view uri);

  [[nodiscard]] const std::vector<RtpCodec>& codecs() const { return codecs_; }
  [[nodiscard]] const std::vector<HeaderExtension>& header_extensions() const {
    return extensions_;
  }
  [[nodiscard]] std::vector<HeaderExtension> header_extensions(MediaKind kind) const;

 private:
  std::vector<RtpCodec> codecs_;
  std::vector<HeaderExtension> extensions_;
  std::vector<std::string> uris_;  // distinct URIs; index + 1 is the id
};

// MIME types compare without regard to case ("audio/opus" is "audio/OPUS").
bool mime_is(std::string_view mime_type, std::string_view expected);

}  // namespace crv::webrtc
