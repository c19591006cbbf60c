// The parent watch: waiting on another process, and the support-mode agent as a process that
// ends with its shell.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crv-agent/lib/parent_watch.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

struct AgentRun {
  int exit_code = -1;
  std::string output;
};

// Runs the agent executable to its end (killed after 30 s); `on_output` sees the output so far
// after each read.
AgentRun run_agent_process(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::function<void(const std::string&)>& on_output) {
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("CORVANE_LOG");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(CRV_AGENT_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CRV_AGENT_EXE, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  AgentRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      run.output.append(buf, static_cast<std::size_t>(n));
      on_output(run.output);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "agent did not end; output so far:\n" << run.output;
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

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
                        {{"LOCALAPPDATA", home.path().string()}}, [&](const std::string& output) {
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
      support_args("0"), {{"LOCALAPPDATA", home.path().string()}}, [](const std::string&) {});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(" WARN crv_agent::support: parent process not found: exiting pid=0\n"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace crv
