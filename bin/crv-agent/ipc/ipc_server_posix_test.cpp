// The pipe server on the socket stand-in: running out of descriptors, and clients of another
// user (needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/task.h"
#include "crv-agent/ipc/ipc_access.h"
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

// The machine pipe's server, for clients forked as another user (needs root).
class MachinePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
  }

  // The machine pipe admits every user.
  const testing::MachineModeScope machine_{true};
  asio::io_context io_;
  AgentStateParts agent_ = testing::support_agent();
  const std::string name_ = testing::unique_pipe_name();
  async::TaskHandle<Result<void>> server_ =
      async::spawn(io_.get_executor(), run_ipc_server(name_, agent_.state, {}));
};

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

TEST_F(MachinePipeTest, AnotherUserAtItsBoundLeavesTheShellServed) {
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  run_test(io_,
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
           }(name_, report, release));
  for (const int fd : {report[0], report[1], release[0], release[1]}) ::close(fd);
  EXPECT_FALSE(server_.is_finished());
}

// Reads exactly `n` bytes; false when the connection ends first.
bool read_fully(int fd, std::uint8_t* into, std::size_t n) {
  for (std::size_t have = 0; have < n;) {
    const ssize_t got = ::read(fd, into + have, n - have);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// In a child: become `uid`, connect, send `requests` (whole frames) and copy the first `frames`
// frames the server sends to `report`. Only plain system calls: the parent has threads.
[[noreturn]] void ask_as(uid_t uid, const std::string& name, const proto::Bytes& requests,
                         int frames, int report) {
  if (::setuid(uid) != 0) ::_exit(1);
  const int fd = testing::raw_connect(name);
  if (fd < 0 || ::write(fd, requests.data(), requests.size()) != ssize_t(requests.size())) {
    ::_exit(1);
  }
  static std::uint8_t frame[1 << 16];
  for (int i = 0; i < frames; ++i) {
    if (!read_fully(fd, frame, 4)) ::_exit(1);
    const std::size_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | frame[3] << 24;
    if (4 + length > sizeof frame || !read_fully(fd, frame + 4, length)) ::_exit(1);
    if (::write(report, frame, 4 + length) != ssize_t(4 + length)) ::_exit(1);
  }
  ::_exit(0);
}

TEST_F(MachinePipeTest, AUserOutsideTheAgentsSessionDoesNotAnswerForTheConsole) {
  // The child inherits this process's login session: with one it is the agent's; without one
  // (a container, say) its session is unknown, which is never the agent's.
  const bool same_session = this_process_session().has_value();
  proto::Bytes requests = proto::ipc_frame({8, proto::GetStatus{}});
  const auto approval = proto::ipc_frame({9, proto::ApprovalResponse{"s1", true, std::nullopt}});
  requests.insert(requests.end(), approval.begin(), approval.end());
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  std::vector<proto::IpcMessage> seen;
  run_test(io_,
           [](const std::string& name, const proto::Bytes& requests, const int(&report)[2],
              std::vector<proto::IpcMessage>& seen) -> awaitable<void> {
             const pid_t child = ::fork();
             if (child == 0) {
               ::close(report[0]);
               // The three first pushes and the two replies.
               ask_as(kNobodyUser, name, requests, 5, report[1]);
             }
             int status = 0;
             while (::waitpid(child, &status, WNOHANG) == 0) co_await settle();
             EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
             ::close(report[1]);
             std::uint8_t prefix[4];
             while (read_fully(report[0], prefix, 4)) {
               proto::Bytes bytes(prefix[0] | prefix[1] << 8 | prefix[2] << 16 | prefix[3] << 24);
               if (!read_fully(report[0], bytes.data(), bytes.size())) break;
               auto message = proto::decode_ipc_message(bytes);
               if (!message) throw std::runtime_error(message.error().text());
               seen.push_back(std::move(*message));
             }
           }(name_, requests, report, seen));
  ::close(report[0]);
  const auto reply = [&seen](std::uint32_t id) {
    const auto at =
        std::find_if(seen.begin(), seen.end(), [id](const auto& m) { return m.id == id; });
    return at == seen.end() ? std::optional<proto::IpcMessage>() : *at;
  };
  ASSERT_TRUE(reply(8) && reply(9));
  EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(reply(8)->body));
  const proto::IpcBody refusal = proto::IpcError{kConsoleRequestRefused, kAccessDenied};
  EXPECT_EQ(reply(9)->body == refusal, !same_session);
  EXPECT_FALSE(server_.is_finished());
}

}  // namespace
}  // namespace crv::ipc
