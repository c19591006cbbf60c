/*
 * Keeps stages keyed by position and passes incoming RTCP through the application stages only, in
 * ascending position.
 */
#include "webrtc/interceptor.h"

namespace crv::webrtc {

void InterceptorChain::add(int position, Interceptor interceptor) {
  stages_.insert_or_assign(position, std::move(interceptor));
}

std::optional<std::vector<std::uint8_t>> InterceptorChain::incoming_rtcp(
    std::vector<std::uint8_t> compound) const {
  std::optional<std::vector<std::uint8_t>> current(std::move(compound));
  for (const auto& [position, stage] : stages_) {
    const auto* custom = std::get_if<std::shared_ptr<RtcpInterceptor>>(&stage);
    // Built-in stages and empty pointers are skipped; a stage returning nullopt ends the pass.
    if (custom == nullptr || !*custom) continue;
    current = (*custom)->incoming_rtcp(std::move(*current));
    if (!current) break;
  }
  return current;
}

}  // namespace crv::webrtc
