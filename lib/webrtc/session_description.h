// Session descriptions and ICE candidates as the stack exchanges them with the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace crv::webrtc {

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  bool operator==(const SessionDescription&) const = default;
};

// The candidate-init form (RTCIceCandidateInit): what travels to and from the remote peer.
struct IceCandidate {
  std::string candidate;  // "candidate:..."; empty means end of candidates
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  bool operator==(const IceCandidate&) const = default;
};

// A candidate gathered by the local ICE agent.
struct LocalIceCandidate {
  std::string attribute;  // the SDP attribute value after "candidate:"
  std::uint16_t sdp_mline_index = 0;

  bool operator==(const LocalIceCandidate&) const = default;
};

// The init form of a local candidate: "candidate:" + attribute, an empty mid (every candidate
// belongs to the one bundled transport) and the stack's m-line index. Fails for an attribute
// that cannot stand on an SDP line (empty, or holding a line break or NUL).
Result<IceCandidate> candidate_init(const LocalIceCandidate& candidate);

}  // namespace crv::webrtc
