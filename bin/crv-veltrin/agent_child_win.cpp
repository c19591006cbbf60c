#include <windows.h>

#include "base/wide.h"
#include "crv-veltrin/agent_child.h"

namespace crv::veltrin {

struct AgentChild {
  HANDLE process;
  HANDLE thread;
  DWORD pid;
  ~AgentChild() {
    CloseHandle(thread);
    CloseHandle(process);
  }
};

void AgentChildDeleter::operator()(AgentChild* child) const { delete child; }

std::uint32_t agent_child_pid(const AgentChild& child) { return child.pid; }

Result<AgentChildPtr> start_agent_child(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> parts{narrow(exe.wstring())};
  parts.insert(parts.end(), args.begin(), args.end());
  std::wstring line = widen(windows_command_line(parts));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  // The shell has no console, so CREATE_NO_WINDOW keeps the agent without one as well.
  if (!CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return std::unexpected(Error::os("CreateProcessW", HRESULT_FROM_WIN32(GetLastError())));
  }
  return AgentChildPtr(new AgentChild{info.hProcess, info.hThread, info.dwProcessId});
}

void terminate_agent_child(AgentChildPtr child) {
  if (child) TerminateProcess(child->process, 1);  // fails for an ended child: ignored
}

}  // namespace crv::veltrin
