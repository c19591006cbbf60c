#include "webrtc/session_description.h"

#include <string_view>

namespace crv::webrtc {

Result<IceCandidate> candidate_init(const LocalIceCandidate& candidate) {
  if (candidate.attribute.empty()) return fail("the candidate has no attribute value");
  if (candidate.attribute.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail("the candidate's attribute value holds a line break");
  }
  return IceCandidate{.candidate = "candidate:" + candidate.attribute,
                      .sdp_mid = std::string(),
                      .sdp_mline_index = candidate.sdp_mline_index,
                      .username_fragment = std::nullopt};
}

}  // namespace crv::webrtc
