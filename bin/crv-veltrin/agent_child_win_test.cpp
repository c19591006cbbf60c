#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>
#include <shellapi.h>

#include "base/wide.h"
#include "crv-veltrin/agent_child.h"

namespace crv::veltrin {
namespace {

// The system's own parser gives every argument back unchanged.
TEST(AgentChildWin, CommandLineSurvivesTheSystemParser) {
  const std::vector<std::string> parts = {
      "C:\\Program Files\\Corvane\\crv-veltrin.exe",
      "--api",
      "https://api.test/a b",
      "",
      "say \"hi\"",
      "C:\\my dir\\",
      "a\\\\\"b",
      "\\\\.\\pipe\\corvane-vl-4321",
      "tab\there",
      "\xC3\xA9t\xC3\xA9",
  };
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(widen(windows_command_line(parts)).c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < count; ++i) parsed.push_back(narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(parsed, parts);
}

TEST(AgentChildWin, TerminatesWithExitCodeOne) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  auto child = start_agent_child(std::filesystem::path(system) / L"notepad.exe", {});
  ASSERT_TRUE(child) << child.error().text();
  const DWORD pid = agent_child_pid(**child);
  const HANDLE watch = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(watch, nullptr);

  AgentChildSlot slot;
  slot.store(std::move(*child));
  EXPECT_EQ(slot.pid(), pid);
  slot.terminate();
  EXPECT_EQ(slot.pid(), std::nullopt);
  ASSERT_EQ(WaitForSingleObject(watch, 10'000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(watch, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(watch);
}

}  // namespace
}  // namespace crv::veltrin
