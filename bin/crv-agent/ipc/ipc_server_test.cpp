// The pipe server over the system's real pipe: clients, their count and rectangles, and what
// ends the server.
#include "crv-agent/ipc/ipc_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"
#include "base/async/task.h"
#include "base/sddl.h"
#include "crv-agent/ipc/ipc_test_support.h"
#include "crv-agent/ipc/pipe_security.h"
#include "crv-agent/lib/log_capture.h"

namespace crv::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::awaitable;
using testing::expect_status_reply;
using testing::must;
using testing::receive;
using testing::receive_initial_pushes;
using testing::run_test;
using testing::send;
using testing::served_client;
using testing::settle;

// Looks up `r` in a fresh snapshot of the process-wide region list and returns its index, or -1
// when it is absent; the tests compare indices for order and -1 for removal.
std::ptrdiff_t position(const ScreenRect& r) {
  const auto now = ProtectedRegions::instance().snapshot();
  const auto at = std::find(now->begin(), now->end(), r);
  return at == now->end() ? -1 : at - now->begin();
}

// Two clients raise the count 0, 1, 2 as each `served_client` returns; each then closes its own
// end, which the server logs as the same end-of-file disconnect.
TEST(IpcServerTest, ClientsAreCountedNumberedAndCleanedUpWhenTheyLeave) {
  crv::testing::LogCapture logs;
  asio::io_context io;
  auto agent = testing::support_agent();
  const std::string name = testing::unique_pipe_name();
  auto server = async::spawn(io.get_executor(), run_ipc_server(name, agent.state, {}));
  run_test(io, [](const std::string& name, AgentState& state) -> awaitable<void> {
    EXPECT_EQ(state.pipe_client_count.load(), 0u);
    auto first = co_await served_client(name);
    EXPECT_EQ(state.pipe_client_count.load(), 1u);
    auto second = co_await served_client(name);
    EXPECT_EQ(state.pipe_client_count.load(), 2u);

    // Both are served at once; the first connection's rectangles come first.
    const ScreenRect a{-9'001, 1, 10, 10};
    // Distinct coordinates let each rectangle be found on its own in the shared region list.
    const ScreenRect b{-9'002, 2, 10, 10};
    // Ids 1 and 2 tie each reply to its request; the second connection sends first, so the order
    // checked below cannot come from arrival.
    const proto::IpcMessage set_b{1, proto::SetProtectedRegions{{{b.x, b.y, b.width, b.height}}}};
    const proto::IpcMessage set_a{2, proto::SetProtectedRegions{{{a.x, a.y, a.width, a.height}}}};
    co_await send(*second, set_b);
    co_await send(*first, set_a);
    const auto reply_b = co_await receive(*second);
    const auto reply_a = co_await receive(*first);
    EXPECT_EQ(reply_b.id, 1u);
    EXPECT_EQ(reply_a.id, 2u);
    // Although b was set first, a comes first, and with a at index 0 or more, b is present as
    // well.
    EXPECT_LT(position(a), position(b));
    EXPECT_GE(position(a), 0);

    // Closing the client's end is how the server sees it leave; the loop yields until the count
    // reflects it.
    first->close();
    while (state.pipe_client_count.load() != 1) co_await settle();
    // By the time the count drops the rectangles are gone.
    EXPECT_EQ(position(a), -1);
    EXPECT_GE(position(b), 0);
    // A request after the removal shows the remaining connection is still served.
    const proto::IpcMessage status{3, proto::GetStatus{}};
    co_await send(*second, status);
    const auto reply = co_await receive(*second);
    EXPECT_EQ(reply.id, 3u);
    second->close();
    while (state.pipe_client_count.load() != 0) co_await settle();
    EXPECT_EQ(position(b), -1);
  }(name, *agent.state));
  EXPECT_FALSE(server.is_finished());
  EXPECT_EQ(logs.count("IPC listening"), 1);
  // One disconnect line for each closed client.
  EXPECT_EQ(logs.count("IPC client disconnected error=\"unexpected end of file\""), 2);
}

// Every connection here is this process's user, so the per-user bound is the one that refuses.
TEST(IpcServerTest, ManyClientsAtOnceAreAllServedUpToTheBoundOfTheirUser) {
  crv::testing::LogCapture logs;
  asio::io_context io;
  auto agent = testing::support_agent();
  const std::string name = testing::unique_pipe_name();
  auto server = async::spawn(io.get_executor(), run_ipc_server(name, agent.state, {}));
  run_test(io, [](const std::string& name, AgentState& state) -> awaitable<void> {
    std::vector<std::unique_ptr<PipeStream>> clients;
    // One that connects and never reads or writes.
    const auto executor = co_await asio::this_coro::executor;
    // Unlike `served_client`, this connection sends and reads nothing, yet it still takes a place
    // in the count.
    auto silent = must(open_pipe(executor, name));
    // Opening does not wait for a busy pipe: let the server make its next instance first.
    while (state.pipe_client_count.load() != 1) co_await settle();
    // Starts at 1 because the silent connection already holds a place: with it, these make exactly
    // kMaxClientsPerUser.
    for (std::uint32_t i = 1; i < kMaxClientsPerUser; ++i)
      clients.push_back(co_await served_client(name));
    // All of them are this process's user: one more is closed at once.
    auto one_too_many = must(open_pipe(executor, name));
    EXPECT_TRUE(co_await testing::ends(*one_too_many));
    // All requests go out before any reply is read, so every client waits on the server at once;
    // ids start at 1 to match the replies below.
    for (std::uint32_t i = 0; i < clients.size(); ++i) {
      const proto::IpcMessage status{i + 1, proto::GetStatus{}};
      co_await send(*clients[i], status);
    }
    for (std::uint32_t i = 0; i < clients.size(); ++i) {
      const auto reply = co_await receive(*clients[i]);
      EXPECT_EQ(reply.id, i + 1);
    }
    // The refused connection never raised the count past the bound.
    EXPECT_EQ(state.pipe_client_count.load(), kMaxClientsPerUser);
    for (auto& c : clients) c->close();
    silent->close();
    while (state.pipe_client_count.load() != 0) co_await settle();
  }(name, *agent.state));
  EXPECT_FALSE(server.is_finished());
  EXPECT_EQ(logs.count("IPC client refused reason=\"too many clients of its user\""), 1)
      << logs.text();
}

// A frame whose declared length is over the server's limit ends that connection, and the log
// carries the declared size.
TEST(IpcServerTest, AnOversizeFrameEndsItsConnectionWithTheLoggedReason) {
  crv::testing::LogCapture logs;
  asio::io_context io;
  auto agent = testing::support_agent();
  const std::string name = testing::unique_pipe_name();
  auto server = async::spawn(io.get_executor(), run_ipc_server(name, agent.state, {}));
  run_test(io, [](const std::string& name, AgentState& state) -> awaitable<void> {
    auto client = co_await served_client(name);
    const std::uint8_t too_large[] = {0x01, 0x00, 0x10, 0x00};  // 1,048,577
    // Only the length header is written: the connection ends on the declared size alone, with no
    // body sent.
    co_await testing::write_all(*client, too_large);
    EXPECT_TRUE(co_await testing::ends(*client));
    while (state.pipe_client_count.load() != 0) co_await settle();
  }(name, *agent.state));
  EXPECT_EQ(logs.count("IPC client disconnected error=\"IPC frame too large (1048577 bytes)\""), 1)
      << logs.text();
}

// The total bound (2) is reached before the per-user one (3). Quiet and busy connect at 0 s; quiet
// sends an incomplete header at 1 s, busy a whole request at 5 s; a newcomer at 5 s is refused,
// one at 10 s replaces quiet.
TEST(IpcServerTest, AtItsBoundThePipeTakesANewClientInPlaceOfAQuietOne) {
  crv::testing::LogCapture logs;
  asio::io_context io;
  // The server reads time from this clock through the options, so each advance below sets the
  // quiet times exactly.
  async::FakeClock clock;
  auto agent = testing::support_agent();
  const std::string name = testing::unique_pipe_name();
  // Every client here is this process's user: one user may fill the pipe for once.
  const IpcServerOptions options{
      .clock = &clock, .bounds = {.max_clients = 2, .max_per_user = 3, .quiet_limit = 10s}};
  auto server = async::spawn(io.get_executor(), run_ipc_server(name, agent.state, {}, options));
  run_test(io, [](const std::string& name, async::FakeClock& clock) -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto quiet = co_await served_client(name);
    auto busy = co_await served_client(name);
    // Part of a frame is not a frame (its own time limit ends only at 11 s); a whole one counts.
    clock.advance(1s);
    // An incomplete header does not restart quiet's time, which still counts from 0 s.
    const std::uint8_t part[] = {0x04, 0x00};
    co_await testing::write_all(*quiet, part);
    clock.advance(4s);
    // A whole request at 5 s restarts busy's quiet time.
    co_await expect_status_reply(*busy, 1);

    // Nobody has been quiet for 10 s yet: the new client is closed at once.
    auto refused = must(open_pipe(executor, name));
    EXPECT_TRUE(co_await testing::ends(*refused));

    // At 10 s quiet reaches the 10 s limit while busy has only 5 s, so quiet is the one closed.
    clock.advance(5s);
    auto late = co_await served_client(name);
    EXPECT_TRUE(co_await testing::ends(*quiet));
    co_await expect_status_reply(*late, 2);
    co_await expect_status_reply(*busy, 2);
  }(name, clock));
  EXPECT_FALSE(server.is_finished());
  EXPECT_EQ(logs.count("IPC client refused reason=\"too many clients\""), 1) << logs.text();
  // Connection 1 is quiet, the first one served.
  EXPECT_EQ(logs.count("IPC client made way connection=1 for=3"), 1) << logs.text();
}

// The machine pipe takes a fixed descriptor; otherwise it is built for the current user and can
// fail, hence the Result.
TEST(IpcServerTest, ThePipeIsForItsOwnUserUnlessItIsTheMachinePipe) {
  EXPECT_EQ(*agent_pipe_sddl(true), kMachinePipeSddl);
  const auto own = agent_pipe_sddl(false);
  ASSERT_TRUE(own.has_value()) << own.error().chain();
  // In SDDL: a protected DACL granting generic-all to SYSTEM, then a second generic-all grant
  // whose trustee follows this prefix.
  EXPECT_TRUE(own->starts_with("D:P(A;;GA;;;SY)(A;;GA;;;")) << *own;
  EXPECT_TRUE(security_attributes_from_sddl(*own).has_value()) << *own;
}

}  // namespace
}  // namespace crv::ipc
