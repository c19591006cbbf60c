// Linux: the agent child is spawned directly (no shell in between), so its process id is the
// one that serves the pipe. A child is not reaped here: the shell ends with it.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <cerrno>

#include "crv-veltrin/agent_child.h"

extern char** environ;

namespace crv::veltrin {

struct AgentChild {
  pid_t pid;
};

void AgentChildDeleter::operator()(AgentChild* child) const { delete child; }

std::uint32_t agent_child_pid(const AgentChild& child) {
  return static_cast<std::uint32_t>(child.pid);
}

Result<AgentChildPtr> start_agent_child(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> parts{exe.string()};
  parts.insert(parts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& part : parts) argv.push_back(part.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, parts[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(Error::os("starting the agent", rc));
  return AgentChildPtr(new AgentChild{pid});
}

void terminate_agent_child(AgentChildPtr child) {
  if (child) ::kill(child->pid, SIGKILL);  // ESRCH for an ended child: ignored
}

}  // namespace crv::veltrin
