#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/process.h"

extern char** environ;

namespace crv {

// The fallback of wait_for_process_exit for kernels without pidfd_open (process_posix.cpp).
Result<void> wait_for_process_exit_by_polling(std::uint32_t pid);

namespace {

// A `cat` child that runs until its input is closed.
struct CatChild {
  CatChild() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    char arg0[] = "cat";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input = fds[1];
  }
  ~CatChild() {
    if (input >= 0) ::close(input);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  void end() {
    ::close(input);
    input = -1;
  }
  pid_t pid = 0;
  int input = -1;
};

TEST(ProcessPosix, WaitReturnsOnceTheProcessHasEnded) {
  using Wait = Result<void> (*)(std::uint32_t);
  for (const Wait wait : {Wait{&wait_for_process_exit}, Wait{&wait_for_process_exit_by_polling}}) {
    CatChild child;
    ASSERT_GT(child.pid, 0);
    Result<void> result = fail("not run");
    std::thread waiter([&] { result = wait(static_cast<std::uint32_t>(child.pid)); });
    child.end();
    waiter.join();
    EXPECT_TRUE(result.has_value()) << result.error().chain();
    // Not reaped, yet already over: an early return would leave the child running.
    int status = 0;
    const pid_t reaped = ::waitpid(child.pid, &status, WNOHANG);
    EXPECT_EQ(reaped, child.pid);
    if (reaped == child.pid) child.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(ProcessPosix, PollingRefusesIdsThatNameGroups) {
  for (const std::uint32_t pid : {0u, 0x80000000u, 0xffffffffu, 0x7ffffff1u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(wait_for_process_exit_by_polling(pid).has_value());
  }
}

TEST(ProcessPosix, ArgumentsAfterTheProgramName) {
  char a0[] = "crv-agent", a1[] = "--pipe", a2[] = "J\xc3\xbcrgen", a3[] = "";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  EXPECT_EQ(process_arguments(4, argv), (std::vector<std::string>{"--pipe", "J\xc3\xbcrgen", ""}));
  EXPECT_TRUE(process_arguments(1, argv).empty());
}

}  // namespace
}  // namespace crv
