// The shell's agent child: the same executable started with `--agent --mode support` on the
// shell's private pipe. The slot holds at most one child record; whoever takes the record out
// owns its handles. The launcher runs on the runtime (from the agent client's connection task),
// the exit callback on the main thread; the slot's lock keeps them apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace crv::veltrin {

// A started process: its handles (Windows) or its id (Linux). Destroying the record closes the
// handles and leaves the process running.
struct AgentChild;
struct AgentChildDeleter {
  void operator()(AgentChild* child) const;
};
using AgentChildPtr = std::unique_ptr<AgentChild, AgentChildDeleter>;

std::uint32_t agent_child_pid(const AgentChild& child);

// Starts `exe` with `args` (the program name is added in front), with no console window, the
// shell's environment, working folder and standard handles.
Result<AgentChildPtr> start_agent_child(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args);

// Ends the process with exit code 1 (a process that has already ended is no error) and closes
// its handles without waiting for it.
void terminate_agent_child(AgentChildPtr child);

class AgentChildSlot {
 public:
  // Replaces the record; a previous child's handles are closed, the process is left running.
  void store(AgentChildPtr child);
  // Takes the record and terminates that child, all under the lock, so that no launch can
  // store a new child in between.
  void terminate();
  // The process id of the held child, if any.
  std::optional<std::uint32_t> pid() const;

 private:
  mutable std::mutex mutex_;
  AgentChildPtr child_;
};

// The agent child's arguments after the program path.
std::vector<std::string> agent_child_arguments(const std::string& api_url,
                                               const std::string& pipe_name,
                                               std::uint32_t shell_pid);

// One argument quoted so that the Windows command-line parser gives it back unchanged.
std::string quote_windows_argument(const std::string& arg);
// The whole command line: each part quoted, separated by blanks.
std::string windows_command_line(const std::vector<std::string>& parts);

// The body of the shell's AgentLauncher: starts the child and stores it in the slot; a child
// that cannot be started leaves the slot empty. Logs nothing.
void launch_agent(const std::string& api_url, const std::string& pipe_name, AgentChildSlot& slot);

}  // namespace crv::veltrin
