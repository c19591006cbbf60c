#include "crv-agent/signaling/support_code.h"

namespace crv {

void publish_support_code(AgentStateWriter& state, const incoming::SupportCode& message) {
  state.store_support_code(message.support_id, message.code, message.expires_at);
}

void request_support_code_refresh(OutgoingSender& outgoing) {
  send_outgoing(outgoing, outgoing::SupportRefresh{});
}

}  // namespace crv
