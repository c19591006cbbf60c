// The Linux stand-in's access rules, with clients running as another user (needs root).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <thread>

#include "base/sddl.h"
#include "ipc/pipe.h"
#include "ipc/pipe_posix_test_support.h"
#include "ipc/pipe_test_support.h"

namespace crv::ipc {

std::string testing::first_instance_gap() { return {}; }

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::must;
using testing::unique_pipe_name;

constexpr uid_t kNobody = 65534;

// What the forked client saw.
enum Seen { kAdmitted = 0, kRefused = 1, kNoConnection = 2 };

// In a child: become `uid`, connect to `name` and wait for one byte; the exit code is a Seen.
// Only plain system calls here: the parent has threads.
[[noreturn]] void client_as(uid_t uid, const std::string& name) {
  if (uid != 0 && ::setuid(uid) != 0) ::_exit(kNoConnection);
  const int fd = testing::raw_connect(name);
  if (fd < 0) ::_exit(kNoConnection);
  char byte = 0;
  ::_exit(::read(fd, &byte, 1) == 1 ? kAdmitted : kRefused);
}

struct Served {
  Seen seen;
  // The server's view of the client, when it was admitted.
  std::optional<bool> privileged;
  std::optional<std::uint32_t> pid;
};

// Serves one listener on a runtime thread while a child connects as `uid`. An admitted client
// gets one byte; a refused one must not end the accept, which then takes a root client opened
// here instead.
Served serve_one(const SecurityDescriptor* descriptor, uid_t uid) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const std::string name = unique_pipe_name();
  auto listener = must(listen_pipe(io.get_executor(), name, PipeSecurity{descriptor}));

  Served served{kNoConnection, std::nullopt, std::nullopt};
  std::unique_ptr<PipeStream> accepted;
  // Named: the coroutine refers to the lambda's captures until it ends.
  auto serve = [&]() -> awaitable<void> {
    accepted = must(co_await listener->accept());
    served.privileged = must(accepted->peer_is_privileged());
    served.pid = must(accepted->peer_process_id());
    const std::uint8_t byte = 'x';
    must(co_await accepted->write_some(std::span(&byte, 1)));
  };
  auto accept = async::testing::start(io, serve());
  std::thread runtime([&io] { io.run(); });

  const pid_t child = ::fork();
  if (child == 0) client_as(uid, name);
  int status = 0;
  ::waitpid(child, &status, 0);
  served.seen = WIFEXITED(status) ? static_cast<Seen>(WEXITSTATUS(status)) : kNoConnection;

  std::unique_ptr<PipeStream> root_client;
  if (served.seen == kRefused) {
    asio::post(io, [&] { root_client = must(open_pipe(io.get_executor(), name)); });
  } else if (served.seen != kAdmitted) {
    asio::post(io, [&] { listener.reset(); });  // ends the waiting accept
  }
  work.reset();
  runtime.join();
  EXPECT_TRUE(accept->done);
  EXPECT_FALSE(accept->error && served.seen != kNoConnection);
  if (served.seen == kAdmitted) {
    EXPECT_EQ(served.pid, static_cast<std::uint32_t>(child));
  }
  asio::post(io, [&] {
    accepted.reset();
    root_client.reset();
    listener.reset();
  });
  io.restart();
  io.run();
  return served;
}

TEST(PipePosixTest, AccessFollowsTheDescriptorAndThePeersUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching a client to another user needs root";
  auto machine = must(security_attributes_from_sddl(kMachinePipeSddl));
  auto system_only = must(security_attributes_from_sddl(kControlPipeSddl));

  struct Case {
    const char* what;
    const SecurityDescriptor* descriptor;
    uid_t client;
    Seen seen;
    std::optional<bool> privileged;
  };
  const Case cases[] = {
      {"no descriptor, another user", nullptr, kNobody, kRefused, true},
      {"no descriptor, root", nullptr, 0, kAdmitted, true},
      {"machine descriptor, another user", &machine, kNobody, kAdmitted, false},
      {"SYSTEM-only descriptor, another user", &system_only, kNobody, kRefused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Served served = serve_one(c.descriptor, c.client);
    EXPECT_EQ(served.seen, c.seen);
    // A refused child is followed by the root client, which is what the accept returns.
    EXPECT_EQ(served.privileged, c.privileged);
  }
}

TEST(PipePosixTest, ANameTooLongForTheSocketAddressIsRefused) {
  asio::io_context io;
  const std::string name(200, 'n');
  EXPECT_FALSE(listen_pipe(io.get_executor(), name, {}).has_value());
  EXPECT_FALSE(open_pipe(io.get_executor(), name).has_value());
}

}  // namespace
}  // namespace crv::ipc
