#include "crv-agent/session/remote_description.h"

namespace crv {

namespace {

webrtc::SdpType to_webrtc(SdpType type) {
  switch (type) {
    case SdpType::Unspecified:
      return webrtc::SdpType::Unspecified;
    case SdpType::Offer:
      return webrtc::SdpType::Offer;
    case SdpType::Pranswer:
      return webrtc::SdpType::Pranswer;
    case SdpType::Answer:
      return webrtc::SdpType::Answer;
    case SdpType::Rollback:
      return webrtc::SdpType::Rollback;
  }
  return webrtc::SdpType::Unspecified;
}

}  // namespace

boost::asio::awaitable<Result<void>> apply_remote_description(webrtc::PeerConnection& peer,
                                                              const RawJson& description) {
  auto read = read_session_description(description);
  if (!read) co_return fail(read.error());
  webrtc::SessionDescription remote{.type = to_webrtc(read->type), .sdp = std::move(read->sdp)};
  co_return co_await peer.set_remote_description(std::move(remote));
}

boost::asio::awaitable<Result<void>> add_remote_candidate(webrtc::PeerConnection& peer,
                                                          const RawJson& candidate) {
  auto read = read_ice_candidate(candidate);
  if (!read) co_return fail(read.error());
  if (read->candidate.empty()) co_return Result<void>{};
  webrtc::IceCandidate remote{.candidate = std::move(read->candidate),
                              .sdp_mid = std::move(read->sdp_mid),
                              .sdp_mline_index = read->sdp_mline_index,
                              .username_fragment = std::move(read->username_fragment)};
  co_return co_await peer.add_ice_candidate(std::move(remote));
}

}  // namespace crv
