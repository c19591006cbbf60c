#include "base/async/task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <stdexcept>

#include "base/async/fake_clock.h"
#include "base/async/queue.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::is_aborted;
using testing::start;

awaitable<int> sum_until_closed(Receiver<int> rx) {
  int sum = 0;
  while (auto item = co_await rx.receive()) sum += *item;
  co_return sum;
}

TEST(TaskTest, AbortEndsATaskBlockedInAReceive) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto task = spawn(io.get_executor(), sum_until_closed(std::move(rx)));
  tx.send(1);
  run_until_idle(io);
  EXPECT_FALSE(task.is_finished());

  task.abort();
  run_until_idle(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(tx.send(2)) << "the task's receiver went with it";
  auto joined = start(io, task.join());
  run_until_idle(io);
  ASSERT_TRUE(joined->done);
  EXPECT_TRUE(is_aborted(joined->error));
}

TEST(TaskTest, AbortEndsASleepAndWithdrawsIt) {
  boost::asio::io_context io;
  FakeClock clock;
  auto task = spawn(io.get_executor(), clock.sleep(1h));
  run_until_idle(io);
  ASSERT_EQ(clock.sleepers(), 1u);
  task.abort();
  run_until_idle(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(TaskTest, DroppingTheHandleAbortsDetachingDoesNot) {
  boost::asio::io_context io;
  auto [dropped_tx, dropped_rx] = make_queue<int>();
  auto [detached_tx, detached_rx] = make_queue<int>();
  spawn(io.get_executor(), sum_until_closed(std::move(dropped_rx)));  // handle dropped at once
  auto detached = spawn(io.get_executor(), sum_until_closed(std::move(detached_rx)));
  detached.detach();
  run_until_idle(io);
  EXPECT_FALSE(dropped_tx.send(1));
  EXPECT_TRUE(detached_tx.send(1));
}

TEST(TaskTest, JoinAndWaitSeeTheEnd) {
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto summing = spawn(io.get_executor(), sum_until_closed(std::move(rx)));
  auto failing = spawn(io.get_executor(), []() -> awaitable<int> {
    throw std::runtime_error("no");
    co_return 0;
  }());
  auto waited = start(io, summing.wait());
  auto sum = start(io, summing.join());
  auto failure = start(io, failing.join());
  run_until_idle(io);
  EXPECT_FALSE(waited->done);

  tx.send(2);
  tx.send(3);
  tx.close();
  run_until_idle(io);
  EXPECT_TRUE(waited->done);
  ASSERT_TRUE(sum->done && sum->value);
  EXPECT_EQ(*sum->value, 5);
  ASSERT_TRUE(failure->done && failure->error);
  EXPECT_THROW(std::rethrow_exception(failure->error), std::runtime_error);
}

}  // namespace
}  // namespace crv::async
