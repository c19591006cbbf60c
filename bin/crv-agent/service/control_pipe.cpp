#include "crv-agent/service/control_pipe.h"

#include <thread>

#include "base/log.h"
#include "base/machine_mode.h"

namespace crv {

bool is_sas_request(std::string_view message) { return message.starts_with("sas"); }

bool SasRateLimit::try_attempt(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < std::chrono::seconds(2)) return false;
  last_ = now;
  return true;
}

ControlOutcome handle_control_message(std::string_view message,
                                      std::optional<std::uint32_t> client_pid,
                                      std::uint32_t agent_pid,
                                      std::chrono::steady_clock::time_point now,
                                      SasRateLimit& limit, SasSender& sender) {
  if (!is_sas_request(message.substr(0, kControlMessageLimit))) return ControlOutcome::Ignored;
  // The pipe admits SYSTEM only; this also keeps other SYSTEM processes from sending the sequence.
  if (agent_pid == 0 || client_pid != agent_pid) {
    log::warn("crv_agent::service", "control pipe client is not the agent",
              {{"client", client_pid.value_or(0)}, {"agent", agent_pid}});
    return ControlOutcome::NotTheAgent;
  }
  if (!limit.try_attempt(now)) return ControlOutcome::RateLimited;
  if (auto r = sender.send_sas(); !r) {
    log::warn("crv_agent::service", "SendSAS failed", {{"error", r.error().text()}});
    return ControlOutcome::Failed;
  }
  log::info("crv_agent::service", "sent Ctrl+Alt+Del");
  return ControlOutcome::Sent;
}

void request_ctrl_alt_del() {
  if (!machine_mode()) {
    log::info("crv_agent::sas", "Ctrl+Alt+Del needs the Corvane service (installed app)");
    return;
  }
  try {
    std::thread([] {
      if (auto r = send_sas_request(); !r) {
        log::warn("crv_agent::sas", "asking the service for Ctrl+Alt+Del failed",
                  {{"error", r.error().text()}});
      }
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had: the request is dropped, as a failed write would be.
    log::warn("crv_agent::sas", "asking the service for Ctrl+Alt+Del failed",
              {{"error", e.what()}});
  }
}

}  // namespace crv
