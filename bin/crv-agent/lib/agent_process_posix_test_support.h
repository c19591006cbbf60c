// Test helper (Linux): runs the built agent executable as a child process with extra
// environment, collecting its standard output and error, for the tests that check the agent as a
// process. The child is always reaped; one that has not ended after 30 s is killed and reported.
#pragma once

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

namespace crv {

struct AgentRun {
  int exit_code = -1;
  std::string output;
};

// `on_output` sees the output so far after each read, with the child's pid (e.g. to signal it).
// NO_COLOR is set and CORVANE_LOG unset unless `env` says otherwise.
inline AgentRun run_agent_process(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
    const std::function<void(const std::string& output, pid_t pid)>& on_output = {}) {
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
      if (on_output) on_output(run.output, pid);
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

}  // namespace crv
