/*
 * Tests FakeClock with a doubling backoff loop, deadline ordering, passed deadlines and a race,
 * and RealClock with one race. Each test moves time with advance or run_for, then uses
 * run_until_idle to let woken coroutines run before it checks sleepers(), next_deadline() and the
 * recorded wake times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::start;

// A retry loop as the run loops write it: wait, then double the delay up to 30 s.
awaitable<void> retry_with_backoff(Clock& clock, int attempts, std::vector<Clock::Duration>& woke) {
  const auto begin = clock.now();
  Clock::Duration delay = 1s;
  for (int i = 0; i < attempts; ++i) {
    co_await clock.sleep(delay);
    woke.push_back(clock.now() - begin);
    // For seven attempts the delays are 1, 2, 4, 8, 16, 30 and 30 seconds; 16 doubled to 32 is
    // capped at 30.
    delay = std::min<Clock::Duration>(delay * 2, 30s);
  }
}

TEST(FakeClockTest, BackoffWaitsAreObservedOneByOne) {
  boost::asio::io_context io;
  FakeClock clock;
  std::vector<Clock::Duration> woke;
  auto loop = start(io, retry_with_backoff(clock, 7, woke));
  run_until_idle(io);

  for (Clock::Duration expected : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(expected.count());
    ASSERT_EQ(clock.sleepers(), 1u);
    ASSERT_EQ(*clock.next_deadline() - clock.now(), expected);
    const auto wakes = woke.size();
    // Stopping one millisecond short of the deadline must leave the sleeper parked.
    clock.advance(expected - 1ms);
    run_until_idle(io);
    EXPECT_EQ(woke.size(), wakes) << "woken early";
    clock.advance(1ms);
    run_until_idle(io);
    EXPECT_EQ(woke.size(), wakes + 1);
  }
  EXPECT_TRUE(loop->done);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClockTest, RunForStepsThroughEveryDeadline) {
  boost::asio::io_context io;
  FakeClock clock;
  std::vector<Clock::Duration> woke;
  auto loop = start(io, retry_with_backoff(clock, 7, woke));

  clock.run_for(io, 90s);
  // Wake times are running sums of the delays; the seventh would be at 61 + 30 = 91 s, past 90 s,
  // so only six wakes happen.
  EXPECT_EQ(woke, (std::vector<Clock::Duration>{1s, 3s, 7s, 15s, 31s, 61s}));
  EXPECT_FALSE(loop->done);
  clock.run_for(io, 1s);
  // One more second reaches 91 s exactly, and a deadline equal to now counts as due.
  EXPECT_EQ(woke.back(), Clock::Duration(91s));
  EXPECT_TRUE(loop->done);
}

TEST(FakeClockTest, AdvanceWakesDueSleepersInDeadlineOrder) {
  boost::asio::io_context io;
  FakeClock clock;
  std::vector<int> order;
  auto sleeper = [&](int id, Clock::Duration d) -> awaitable<void> {
    co_await clock.sleep(d);
    order.push_back(id);
  };
  // Started out of order; 2 and 4 share a deadline and keep their parking order.
  start(io, sleeper(1, 3s));
  start(io, sleeper(2, 1s));
  start(io, sleeper(3, 9s));
  start(io, sleeper(4, 1s));
  start(io, sleeper(5, 2s));
  run_until_idle(io);

  const auto wall = clock.system_now();
  clock.advance(5s);
  run_until_idle(io);
  // After 5 s the deadlines at 1 s (2 and 4, in parking order), 2 s (5) and 3 s (1) are due; 3 at
  // 9 s stays.
  EXPECT_EQ(order, (std::vector<int>{2, 4, 5, 1}));
  // advance moves the wall clock by the same amount as the monotonic one.
  EXPECT_EQ(clock.system_now() - wall,
            std::chrono::duration_cast<Clock::SystemTimePoint::duration>(5s));
  EXPECT_EQ(clock.sleepers(), 1u);
}

TEST(FakeClockTest, PassedDeadlineCompletesWithoutAdvance) {
  boost::asio::io_context io;
  FakeClock clock;
  auto zero = start(io, clock.sleep(0s));
  // A deadline already behind now is never parked, so neither sleep needs advance.
  auto past = start(io, clock.sleep_until(clock.now() - 1s));
  run_until_idle(io);
  EXPECT_TRUE(zero->done && zero->value);
  EXPECT_TRUE(past->done && past->value);
}

TEST(FakeClockTest, SleepLosingARaceIsWithdrawn) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  FakeClock clock;
  auto raced = start(io, clock.sleep(10s) || clock.sleep(5s));
  run_until_idle(io);
  EXPECT_EQ(clock.sleepers(), 2u);

  clock.advance(5s);
  run_until_idle(io);
  ASSERT_TRUE(raced->done && raced->value);
  // Index 1 means the 5 s sleep won; the 10 s loser was withdrawn, leaving no sleepers.
  EXPECT_EQ(raced->value->index(), 1u);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClockTest, SleepLosingARaceStopsAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  RealClock clock;
  auto now = []() -> awaitable<int> {
    // The post makes the winner complete only after one trip through the executor, not during its
    // start.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return 7;
  };
  // If the losing 24 h timer wait were not cancelled, io.run would not return.
  auto raced = start(io, clock.sleep(24h) || now());
  io.run();  // returns only once the timer's wait is gone
  ASSERT_TRUE(raced->done && raced->value);
  EXPECT_EQ(raced->value->index(), 1u);
}

}  // namespace
}  // namespace crv::async
