// The support code of a support host: the server sends it (support.code) and replaces it when
// asked (support.refresh); the shell shows it with its countdown. Both handlers run in the
// signaling run's task.
#pragma once

#include "crv-agent/lib/agent_state.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_writer.h"

namespace crv {

// Publishes the support ID, code and expiry (whole seconds), connected, replacing any earlier
// code. Nothing is sent and nothing is logged.
void publish_support_code(AgentStateWriter& state, const incoming::SupportCode& message);

// Asks the server for a new code, which arrives later as support.code. Dropped silently when
// the writer has gone.
void request_support_code_refresh(OutgoingSender& outgoing);

}  // namespace crv
