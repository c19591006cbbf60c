#include "crv-veltrin/entry.h"

namespace crv {

std::optional<std::vector<std::string>> agent_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "--agent") return std::vector<std::string>(args.begin() + 1, args.end());
  // The service registers "<exe> service run" and launches "<exe> --machine": both must reach
  // the agent and never open the desktop window.
  if (args[0] == "service") return args;
  if (args.size() == 1 && args[0] == "--machine") return args;
  return std::nullopt;
}

}  // namespace crv
