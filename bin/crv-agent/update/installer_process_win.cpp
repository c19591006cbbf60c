#include <windows.h>

#include <string>

#include "base/win_error.h"
#include "crv-agent/update/installer_process.h"

namespace crv {

Result<void> start_installer(const std::filesystem::path& installer,
                             const std::filesystem::path& folder) {
  // The program is named explicitly, so the command line's first word is only what it reads as
  // its own name.
  std::wstring command_line = L"\"" + installer.wstring() + L"\" --update";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // bInheritHandles FALSE: the installer gets none of the agent's handles (pipes, files).
  if (!CreateProcessW(installer.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &process)) {
    return fail(last_error("CreateProcessW"));
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace crv
