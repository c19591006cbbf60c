// The last stage of incoming RTCP before the application's readers: only picture-loss
// indications, full-intra requests and receiver reports that carry a report block get through,
// so the video track's reader (the bitrate controller) sees nothing else. Stateless; the stack
// may call it from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/interceptor.h"

namespace crv {

// The compound with only the packets the application reads, in arrival order; nullopt when none
// is left (or the compound is malformed), and nothing reaches the application.
std::optional<std::vector<std::uint8_t>> filter_feedback(std::span<const std::uint8_t> compound);

class FeedbackForwarder final : public webrtc::RtcpInterceptor {
 public:
  std::optional<std::vector<std::uint8_t>> incoming_rtcp(
      std::vector<std::uint8_t> compound) override {
    return filter_feedback(compound);
  }
};

}  // namespace crv
