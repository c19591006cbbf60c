// Chooses where a run's log lines go and installs the process-wide subscriber, once, before any
// other work: `service run` writes "service.log" (or nothing), an agent or `register` in machine
// mode writes "agent.log" (or the console), every other run writes to the console.
#pragma once

namespace crv {

enum class LogRun {
  Agent,    // the agent itself and the `register` command
  Service,  // `service run`
};

void install_log_subscriber(LogRun run);

}  // namespace crv
