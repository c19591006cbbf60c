#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <tlhelp32.h>

#include "base/process.h"
#include "base/wide.h"
#include "base/win_error.h"

namespace crv {

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

Result<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (got == 0) return fail(last_error("GetModuleFileNameW"));
    // A full buffer means the path was cut short.
    if (got < size) {
      buffer.resize(got);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail(last_error("GetModuleFileNameW"));
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> wait_for_process_exit(std::uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    return fail(last_error("OpenProcess").context("opening process " + std::to_string(pid)));
  }
  const DWORD waited = WaitForSingleObject(process, INFINITE);
  Result<void> result;
  if (waited != WAIT_OBJECT_0) {
    result = fail(waited == WAIT_FAILED ? last_error("WaitForSingleObject")
                                        : Error::os("WaitForSingleObject", waited));
  }
  CloseHandle(process);
  return result;
}

Result<ProcessUsage> current_process_usage() {
  ProcessUsage usage;
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) {
    return fail(last_error("GetProcessHandleCount"));
  }
  usage.handles = handles;
  // The snapshot lists the threads of every process.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return fail(last_error("CreateToolhelp32Snapshot"));
  const DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++usage.threads;
  }
  CloseHandle(snapshot);
  return usage;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count); wide != nullptr) {
    for (int i = 1; i < count; ++i) arguments.push_back(narrow(wide[i]));
    LocalFree(wide);
    return arguments;
  }
  // Only when out of memory: the ANSI arguments are better than none.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace crv
