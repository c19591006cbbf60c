#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "base/process.h"

namespace crv {
namespace {

TEST(ProcessWin, WaitReturnsOnceTheProcessHasEnded) {
  wchar_t command[] = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &startup, &info))
      << GetLastError();
  CloseHandle(info.hThread);
  const auto waited = wait_for_process_exit(info.dwProcessId);
  EXPECT_TRUE(waited.has_value()) << waited.error().chain();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
}

TEST(ProcessWin, ArgumentsComeFromTheCommandLine) {
  // argv is ignored; the C runtime's own split of the (ASCII) test arguments must agree.
  const std::vector<std::string> expected(__argv + 1, __argv + __argc);
  EXPECT_EQ(process_arguments(0, nullptr), expected);
}

}  // namespace
}  // namespace crv
