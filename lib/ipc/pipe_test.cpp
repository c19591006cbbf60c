// The pipe transport through its interface, on the system's real pipes (named pipes on
// Windows, the socket stand-in on Linux).
#include "ipc/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <vector>

#include "base/process.h"
#include "ipc/pipe_test_support.h"

namespace crv::ipc {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using testing::bytes_of;
using testing::must;
using testing::read_exact;
using testing::run_test;
using testing::unique_pipe_name;
using testing::write_all;
using testing::yield_a_few_times;

struct Connected {
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeStream> server;
  std::unique_ptr<PipeStream> client;
};

// A listener with one client that opened before the server's wait.
awaitable<Connected> connect_one(const std::string& name) {
  const auto executor = co_await asio::this_coro::executor;
  Connected c;
  c.listener = must(listen_pipe(executor, name, {}));
  c.client = must(open_pipe(executor, name));
  c.server = must(co_await c.listener->accept());
  co_return c;
}

TEST(PipeTest, BytesFlowBothWaysWithAReadAndAWriteOutstandingAtOnce) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    auto c = co_await connect_one(unique_pipe_name());
    // The server's read waits while the same stream writes and the client answers.
    auto [at_server, at_client] =
        co_await (read_exact(*c.server, 4) && [&]() -> awaitable<std::vector<std::uint8_t>> {
          co_await yield_a_few_times();
          co_await write_all(*c.server, bytes_of("ping"));
          auto got = co_await read_exact(*c.client, 4);
          co_await write_all(*c.client, bytes_of("pong"));
          co_return got;
        }());
    EXPECT_EQ(at_client, bytes_of("ping"));
    EXPECT_EQ(at_server, bytes_of("pong"));
  }());
}

TEST(PipeTest, AFrameSplitOverManyWritesArrivesWhole) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    auto c = co_await connect_one(unique_pipe_name());
    // Larger than the pipe's buffers, so the writer has to wait for the reader.
    std::vector<std::uint8_t> frame(200'000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto writer = [&]() -> awaitable<void> {
      const std::size_t pieces[] = {1, 3, 4096, 1, 65'536, 70'000, 17};
      std::size_t at = 0;
      for (std::size_t i = 0; at < frame.size(); ++i) {
        const std::size_t n = std::min(pieces[i % std::size(pieces)], frame.size() - at);
        co_await write_all(*c.client, std::span(frame).subspan(at, n));
        at += n;
      }
    };
    auto [received, written] =
        co_await (read_exact(*c.server, frame.size()) && [&]() -> awaitable<bool> {
          co_await writer();
          co_return true;
        }());
    EXPECT_TRUE(written);
    EXPECT_EQ(received, frame);
  }());
}

TEST(PipeTest, TwoClientsAreServedAtOnceEachOnItsOwnInstance) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::string name = unique_pipe_name();
    auto listener = must(listen_pipe(executor, name, {}));
    // The first client opens before the server waits, the second while it waits.
    auto first_client = must(open_pipe(executor, name));
    auto first_server = must(co_await listener->accept());
    auto [second_server, second_client] =
        co_await (listener->accept() && [&]() -> awaitable<Result<std::unique_ptr<PipeStream>>> {
          co_await yield_a_few_times();
          co_return open_pipe(executor, name);
        }());
    auto server_b = must(std::move(second_server));
    auto client_b = must(std::move(second_client));

    co_await write_all(*first_client, bytes_of("to first"));
    co_await write_all(*client_b, bytes_of("to second"));
    EXPECT_EQ(co_await read_exact(*server_b, 9), bytes_of("to second"));
    EXPECT_EQ(co_await read_exact(*first_server, 8), bytes_of("to first"));
    co_await write_all(*first_server, bytes_of("a"));
    co_await write_all(*server_b, bytes_of("b"));
    EXPECT_EQ(co_await read_exact(*client_b, 1), bytes_of("b"));
    EXPECT_EQ(co_await read_exact(*first_client, 1), bytes_of("a"));

    // Server and clients are this one process.
    EXPECT_EQ(must(first_client->peer_process_id()), current_process_id());
    EXPECT_EQ(must(client_b->peer_process_id()), current_process_id());
    EXPECT_EQ(must(server_b->peer_process_id()), current_process_id());
  }());
}

TEST(PipeTest, TheServerTellsItsClientsUserAndSession) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::string name = unique_pipe_name();
    auto listener = must(listen_pipe(executor, name, {}));
    auto client_a = must(open_pipe(executor, name));
    auto server_a = must(co_await listener->accept());
    auto client_b = must(open_pipe(executor, name));
    auto server_b = must(co_await listener->accept());

    // Both clients are this process: the same account, and this process's own session.
    const std::string user = must(server_a->peer_user());
    EXPECT_FALSE(user.empty());
    EXPECT_EQ(must(server_b->peer_user()), user);
    const auto own = this_process_session();
    const auto session = server_a->peer_session();
    EXPECT_EQ(session.has_value(), own.has_value());
    if (own && session) {
      EXPECT_EQ(*session, *own);
    }
  }());
}

TEST(PipeTest, ClosingOneEndEndsTheOtherEndsReadAfterItsBytes) {
  for (const bool close_server : {false, true}) {
    SCOPED_TRACE(close_server ? "server closes" : "client closes");
    asio::io_context io;
    run_test(io, [close_server]() -> awaitable<void> {
      auto c = co_await connect_one(unique_pipe_name());
      PipeStream& closing = close_server ? *c.server : *c.client;
      PipeStream& reading = close_server ? *c.client : *c.server;
      co_await write_all(closing, bytes_of("last"));
      closing.close();
      EXPECT_EQ(co_await read_exact(reading, 4), bytes_of("last"));
      std::uint8_t byte = 0;
      EXPECT_EQ(must(co_await reading.read_some(std::span(&byte, 1))), 0u);
    }());
  }
}

TEST(PipeTest, AClientThatLeftBeforeTheWaitEndsOnlyItsOwnConnection) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const std::string name = unique_pipe_name();
    auto listener = must(listen_pipe(executor, name, {}));
    must(open_pipe(executor, name));  // opened and closed again at once
    auto gone = must(co_await listener->accept());
    std::uint8_t byte = 0;
    EXPECT_EQ(must(co_await gone->read_some(std::span(&byte, 1))), 0u);

    auto client = must(open_pipe(executor, name));
    auto server = must(co_await listener->accept());
    co_await write_all(*client, bytes_of("next"));
    EXPECT_EQ(co_await read_exact(*server, 4), bytes_of("next"));
  }());
}

TEST(PipeTest, AReadWaitingWhenThePeerGoesEndsWithZero) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    auto c = co_await connect_one(unique_pipe_name());
    std::uint8_t byte = 0;
    auto [read, closed] =
        co_await (c.server->read_some(std::span(&byte, 1)) && [&]() -> awaitable<bool> {
          co_await yield_a_few_times();
          c.client.reset();
          co_return true;
        }());
    EXPECT_TRUE(closed);
    EXPECT_EQ(must(std::move(read)), 0u);
  }());
}

TEST(PipeTest, ClosingAStreamFailsItsOwnPendingRead) {
  asio::io_context io;
  run_test(io, []() -> awaitable<void> {
    auto c = co_await connect_one(unique_pipe_name());
    std::uint8_t byte = 0;
    auto [read, closed] =
        co_await (c.client->read_some(std::span(&byte, 1)) && [&]() -> awaitable<bool> {
          co_await yield_a_few_times();
          c.client->close();
          co_return true;
        }());
    EXPECT_TRUE(closed);
    EXPECT_FALSE(read.has_value());
  }());
}

TEST(PipeTest, OnlyOneServerMayServeAName) {
  asio::io_context io;
  const std::string name = unique_pipe_name();
  // A name is free again once its server has gone.
  must(listen_pipe(io.get_executor(), name, {}));
  auto served = must(listen_pipe(io.get_executor(), name, {}));

  auto second = listen_pipe(io.get_executor(), name, {});
  if (const std::string gap = testing::first_instance_gap(); second && !gap.empty()) {
    GTEST_SKIP() << gap;
  }
  EXPECT_FALSE(second.has_value());
}

TEST(PipeTest, OpeningAnUnservedNameIsPipeNotFound) {
  asio::io_context io;
  const std::string never_served = unique_pipe_name();
  const std::string served_before = unique_pipe_name();
  must(listen_pipe(io.get_executor(), served_before, {}));

  for (const std::string& name : {never_served, served_before}) {
    SCOPED_TRACE(name);
    auto opened = open_pipe(io.get_executor(), name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(is_pipe_not_found(opened.error())) << opened.error().chain();
  }
  EXPECT_FALSE(is_pipe_not_found(Error("reading the pipe")));
}

}  // namespace
}  // namespace crv::ipc
