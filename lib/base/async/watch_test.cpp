/*
 * Tests a watch that holds one value with a version and is shared by one writer and any number of
 * readers. Reader coroutines are started on an io_context with start() and ask changed(version),
 * which resolves to the newer value and version, or to nullopt once the watch is closed and
 * nothing newer is left. run_until_idle drains the context between writes, so each test decides
 * which writes happen before the readers get to run.
 */
#include "base/async/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using boost::asio::awaitable;
using testing::start;

// Follows a watch until it closes, recording each value seen.
awaitable<std::vector<int>> follow(WatchReceiver<int> watch) {
  std::vector<int> seen;
  // Starting from the current version means the initial 0 is never recorded, only values written
  // after the follower began.
  auto version = watch.get().version;
  while (auto next = co_await watch.changed(version)) {
    seen.push_back(next->value);
    version = next->version;
  }
  co_return seen;
}

TEST(WatchTest, ReadersWakeOnEveryWriteAndSeeTheLatest) {
  boost::asio::io_context io;
  auto [tx, rx] = make_watch(0);
  auto reader = start(io, follow(rx));
  auto second = start(io, follow(tx.subscribe()));
  run_until_idle(io);

  tx.set(1);
  run_until_idle(io);
  tx.set(2);
  tx.set(3);  // before the readers run: they see only 3
  run_until_idle(io);
  tx.modify([](int& v) { v += 10; });
  run_until_idle(io);
  // Each write bumps the version even when no reader saw it: set(1), set(2), set(3) and modify
  // give versions 1 to 4.
  EXPECT_EQ(rx.get().version, 4u);
  EXPECT_FALSE(reader->done);

  tx.close();
  run_until_idle(io);
  ASSERT_TRUE(reader->done && second->done);
  EXPECT_EQ(*reader->value, (std::vector<int>{1, 3, 13}));
  EXPECT_EQ(*second->value, (std::vector<int>{1, 3, 13}));
  EXPECT_TRUE(rx.is_closed());
}

TEST(WatchTest, ClosedWatchGivesItsLastValueThenClosed) {
  boost::asio::io_context io;
  auto [tx, rx] = make_watch(0);
  tx.set(5);
  { auto gone = std::move(tx); }  // dropping the writer closes the watch

  // A reader behind the last version still gets the final value after close (5 at version 1),
  // while one already at version 1 gets nullopt.
  auto first = start(io, rx.changed(0));
  auto then = start(io, rx.changed(1));
  run_until_idle(io);
  ASSERT_TRUE(first->done && first->value && *first->value);
  EXPECT_EQ((*first->value)->value, 5);
  EXPECT_EQ((*first->value)->version, 1u);
  ASSERT_TRUE(then->done && then->value);
  EXPECT_EQ(*then->value, std::nullopt);
}

TEST(WatchTest, WriteFromAnOsThreadWakesTheReader) {
  boost::asio::io_context io;
  auto [tx, rx] = make_watch(0);
  auto reader = start(io, follow(rx));
  run_until_idle(io);

  // The writer is moved into the thread, so the write, the close and the writer's destruction all
  // happen off the io_context thread.
  std::thread publisher([tx = std::move(tx)]() mutable {
    tx.set(7);
    tx.close();
  });
  io.run();  // until the reader has seen the close
  publisher.join();
  ASSERT_TRUE(reader->done);
  EXPECT_EQ(reader->value->back(), 7);
}

}  // namespace
}  // namespace crv::async
