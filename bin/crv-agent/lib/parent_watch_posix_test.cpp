// The parent watch: waiting on another process, and the support-mode agent as a process that
// ends with its shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "crv-agent/lib/agent_process_posix_test_support.h"
#include "crv-agent/lib/parent_watch.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

std::vector<std::string> support_args(const std::string& parent_pid) {
  return {"--mode",       "support",  "--pipe", "crv-watch-test-" + std::to_string(::getpid()),
          "--parent-pid", parent_pid, "--api",  "http://127.0.0.1:9"};
}

TEST(ParentWatch, WaitsForAProcessToEnd) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // A child that has ended but is not reaped yet counts as ended.
  EXPECT_EQ(wait_for_parent(static_cast<std::uint32_t>(child)), ParentWait::Ended);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(wait_for_parent(static_cast<std::uint32_t>(child)), ParentWait::NotFound);
  EXPECT_EQ(wait_for_parent(0), ParentWait::NotFound);
}

TEST(ParentWatch, SupportAgentExitsWhenItsShellEnds) {
  TempHome home{"LOCALAPPDATA"};
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The ended shell is reaped only after the agent: as a zombie it is still there to be
  // found, however late the watch opens it.
  const AgentRun run =
      run_agent_process(support_args(std::to_string(shell)),
                        {{"LOCALAPPDATA", home.path().string()}}, [&](const std::string& output, pid_t) {
                          if (output.find("crv-agent starting") != std::string::npos)
                            ::kill(shell, SIGKILL);
                        });
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(" INFO crv_agent::support: Veltrin closed: exiting\n"),
            std::string::npos)
      << run.output;
}

TEST(ParentWatch, SupportAgentWithoutItsShellExitsAtOnce) {
  TempHome home{"LOCALAPPDATA"};
  const AgentRun run = run_agent_process(
      support_args("0"), {{"LOCALAPPDATA", home.path().string()}}, {});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(" WARN crv_agent::support: parent process not found: exiting pid=0\n"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace crv
