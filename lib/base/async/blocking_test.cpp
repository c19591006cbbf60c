/*
 * Tests run_blocking and Lane by starting coroutines on an io_context with testing::start and
 * reading each result's done, value and error fields once the context has run. The run_blocking
 * tests check that the function runs on a pool thread and the coroutine resumes on the thread
 * running io. They also check that exceptions and void results come back, and that with
 * ThreadPerCall a later call can answer while an earlier one is still held. The Lane tests check
 * that a call offered while another runs is refused with LaneRefused, that a call offered right
 * after an answer is accepted, and that destroying the Lane stops its running call through the
 * stop token and waits for it.
 */
#include "base/async/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/async/test_support.h"

namespace crv::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(RunBlockingTest, RunsOnThePoolAndResumesOnTheCaller) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  struct Threads {
    std::thread::id fn, resumed;
  } threads;
  auto result =
      testing::start(io, [](boost::asio::thread_pool& p, Threads& t) -> awaitable<std::string> {
        auto value = co_await run_blocking(p, [&t] {
          t.fn = std::this_thread::get_id();
          return std::string("done");
        });
        t.resumed = std::this_thread::get_id();
        co_return value;
      }(pool, threads));
  // Runs until the coroutine has finished, so its result and the recorded thread ids can be read
  // afterwards.
  io.run();

  ASSERT_TRUE(result->done && result->value);
  EXPECT_EQ(*result->value, "done");
  // The function ran on a pool thread, yet the code after co_await ran back on the test thread,
  // which is the one running io.
  EXPECT_NE(threads.fn, std::this_thread::get_id());
  EXPECT_EQ(threads.resumed, std::this_thread::get_id());
}

TEST(RunBlockingTest, ExceptionsAndVoid) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  bool ran = false;
  auto thrown =
      testing::start(io, run_blocking(pool, []() -> int { throw std::runtime_error("x"); }));
  // For a void function the result's value still ends up engaged once the call completes, as the
  // assertion below expects.
  auto nothing = testing::start(io, run_blocking(pool, [&ran] { ran = true; }));
  io.run();

  ASSERT_TRUE(thrown->done && thrown->error);
  EXPECT_THROW(std::rethrow_exception(thrown->error), std::runtime_error);
  ASSERT_TRUE(nothing->done && nothing->value);
  EXPECT_TRUE(ran);
}

TEST(RunBlockingTest, ACallThatHangsHoldsUpNoLaterCallOnItsOwnThread) {
  boost::asio::io_context io;
  ThreadPerCall threads;
  auto gate = std::make_shared<testing::Gate>();
  // This call blocks on the gate on its own thread, and nothing awaits its answer.
  threads.post([gate] { gate->pass(); });
  auto later = testing::start(io, run_blocking(threads, [] { return 7; }));
  io.run();  // returns once the later call has answered

  ASSERT_TRUE(later->done && later->value);
  EXPECT_EQ(*later->value, 7);
  // Zero wait time makes this a pure check: one call is still parked on the gate.
  EXPECT_FALSE(threads.wait_idle(0ms)) << "the first call still hangs";
  EXPECT_EQ(threads.running(), 1u);
  gate->open();
  EXPECT_TRUE(threads.wait_idle(10s));
}

TEST(LaneTest, OneCallAtATimeAndTheNextRightAfterItsAnswer) {
  boost::asio::io_context io;
  Lane lane;
  auto gate = std::make_shared<testing::Gate>();
  const testing::Gate::OpenOnExit open_on_exit{*gate};
  // The second call is offered on the heels of the first one's answer.
  auto first = testing::start(io, [](Lane& l, std::shared_ptr<testing::Gate> g) -> awaitable<int> {
    auto held = l.run([g] {
      g->pass();
      return 1;
    });
    const int a = co_await std::move(held);
    auto next = l.run([] { return 2; });
    co_return a + co_await std::move(next);
  }(lane, gate));
  while (gate->waiting() == 0) io.poll();

  // Refused because the first call is still inside the lane, held at the gate.
  auto refused = testing::start(io, lane.run([] { return 3; }));
  io.poll();
  ASSERT_TRUE(refused->done && refused->error);
  EXPECT_THROW(std::rethrow_exception(refused->error), LaneRefused);

  gate->open();
  io.run();
  ASSERT_TRUE(first->done && first->value) << "the next call was refused";
  // 3 is the first call's 1 plus the follow-up call's 2, so the follow-up was accepted.
  EXPECT_EQ(*first->value, 3);
}

TEST(LaneTest, GoingAwayStopsTheRunningCallAndWaitsForIt) {
  boost::asio::io_context io;
  std::optional<Lane> lane(std::in_place);
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  auto call = testing::start(io, lane->run([&entered, &returned, stop = lane->stop_token()] {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    entered = true;
    // The predicate never holds, so this wait ends only when a stop is requested on the token.
    never.wait(lock, stop, [] { return false; });
    returned = true;
    return 5;
  }));
  while (!entered) io.poll();

  // Destroying the Lane is expected to request the stop and to wait for the call, so returned is
  // already true here.
  lane.reset();
  EXPECT_TRUE(returned);
  io.run();
  ASSERT_TRUE(call->done && call->value);
  EXPECT_EQ(*call->value, 5);
}

}  // namespace
}  // namespace crv::async
