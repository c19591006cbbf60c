#include "crv-agent/session/feedback_forwarder.h"

#include "webrtc/rtcp.h"

namespace crv {

std::optional<std::vector<std::uint8_t>> filter_feedback(std::span<const std::uint8_t> compound) {
  const auto packets = webrtc::rtcp::split_compound(compound);
  if (!packets) return std::nullopt;
  std::vector<std::uint8_t> kept;
  for (const auto& packet : *packets) {
    if (webrtc::rtcp::parse_feedback(packet)) {
      kept.insert(kept.end(), packet.bytes.begin(), packet.bytes.end());
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace crv
