// The pipe server on the socket stand-in: running out of descriptors, and clients of another
// user (needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/fake_clock.h"
#include "base/async/task.h"
#include "crv-agent/ipc/ipc_server.h"
#include "crv-agent/ipc/ipc_test_support.h"
#include "crv-agent/lib/log_capture.h"
#include "ipc/pipe_posix_test_support.h"

namespace crv::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::expect_status_reply;
using testing::must;
using testing::receive_initial_pushes;
using testing::run_test;
using testing::served_client;
using testing::settle;

// Lowers the soft limit on descriptors for one test, so that the next one opened is the last.
class LastDescriptor {
 public:
  LastDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The kernel hands out the lowest free number; past the limit it has none to give.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LastDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  LastDescriptor(const LastDescriptor&) = delete;
  LastDescriptor& operator=(const LastDescriptor&) = delete;

 private:
  rlimit saved_{};
};

TEST(IpcServerPosixTest, AnAcceptWithoutDescriptorsIsTriedAgainWhileClientsAreServed) {
  crv::testing::LogCapture logs;
  asio::io_context io;
  async::FakeClock clock;
  auto agent = testing::support_agent();
  const std::string name = testing::unique_pipe_name();
  auto server =
      async::spawn(io.get_executor(), run_ipc_server(name, agent.state, {}, {.clock = &clock}));
  run_test(io,
           [](const std::string& name, async::FakeClock& clock,
              crv::testing::LogCapture& logs) -> awaitable<void> {
             auto served = co_await served_client(name);
             std::unique_ptr<PipeStream> waiting;
             {
               LastDescriptor last;
               // The new client takes the last descriptor: the server has none to take it with.
               waiting = must(open_pipe(co_await asio::this_coro::executor, name));
               while (logs.count("IPC accept failed") == 0) co_await settle();
               co_await expect_status_reply(*served, 1);
             }
             // With descriptors again, the retry after the pause takes the waiting client.
             clock.advance(kAcceptRetryPause);
             co_await receive_initial_pushes(*waiting, false);
             co_await expect_status_reply(*waiting, 2);
           }(name, clock, logs));
  EXPECT_FALSE(server.is_finished());
  EXPECT_EQ(logs.count("IPC accept failed error=\"accepting a pipe client: Too many open files"), 1)
      << logs.text();
  EXPECT_EQ(logs.count("IPC accepting again failures=1"), 1) << logs.text();
}

constexpr uid_t kNobodyUser = 65534;

// In a child: become `uid`, open `tries` connections one after the other and keep those that the
// server serves (they get a first push; a refused one ends). Reports their number on `report`,
// then holds them until `release` can be read. Only plain system calls: the parent has threads.
[[noreturn]] void hold_connections_as(uid_t uid, const std::string& name, int tries, int report,
                                      int release) {
  if (::setuid(uid) != 0) ::_exit(1);
  char held = 0;
  for (int i = 0; i < tries; ++i) {
    const int fd = testing::raw_connect(name);
    char byte = 0;
    if (fd >= 0 && ::read(fd, &byte, 1) == 1) ++held;
  }
  char unused = 0;
  if (::write(report, &held, 1) != 1 || ::read(release, &unused, 1) < 0) ::_exit(1);
  ::_exit(0);
}

TEST(IpcServerPosixTest, AnotherUserAtItsBoundLeavesTheShellServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  // The machine pipe admits every user.
  const testing::MachineModeScope machine(true);
  asio::io_context io;
  auto agent = testing::support_agent();
  const std::string name = testing::unique_pipe_name();
  auto server = async::spawn(io.get_executor(), run_ipc_server(name, agent.state, {}));
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  run_test(io,
           [](const std::string& name, const int(&report)[2],
              const int(&release)[2]) -> awaitable<void> {
             const pid_t child = ::fork();
             if (child == 0) {
               // Without the parent's ends, the child sees the parent go however the test ends.
               ::close(report[0]);
               ::close(release[1]);
               // As many as would fill the whole pipe if one user could.
               hold_connections_as(kNobodyUser, name, kMaxPipeClients + 1, report[1], release[0]);
             }
             char held = 0;
             while (::read(report[0], &held, 1) != 1) co_await settle();
             EXPECT_EQ(static_cast<std::size_t>(held), kMaxClientsPerUser);
             // The shell's user (root here) is another user: it is taken and served.
             auto shell = co_await served_client(name);
             co_await expect_status_reply(*shell, 1);
             const char go = 1;
             EXPECT_EQ(::write(release[1], &go, 1), 1);
             int status = 0;
             ::waitpid(child, &status, 0);
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
           }(name, report, release));
  for (const int fd : {report[0], report[1], release[0], release[1]}) ::close(fd);
  EXPECT_FALSE(server.is_finished());
}

}  // namespace
}  // namespace crv::ipc
