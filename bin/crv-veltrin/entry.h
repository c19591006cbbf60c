// The process entry of the one executable: the desktop shell, or the agent when the command
// line asks for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace crv {

// The agent's argument list when this command line runs the agent, nullopt for the shell:
// `--agent` first (the rest is forwarded), the service's own command lines (`service ...`, and
// the whole command line `--machine` with which the service starts the machine agent) as they are.
std::optional<std::vector<std::string>> agent_arguments(const std::vector<std::string>& args);

}  // namespace crv
