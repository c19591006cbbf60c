/*
 * Tests Notify's single permit: repeated notify_one calls before a wait count once, copies share
 * the permit, and try_take consumes it without waiting.
 */
#include "base/async/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using boost::asio::awaitable;

TEST(NotifyTest, HoldsAtMostOnePermit) {
  boost::asio::io_context io;
  Notify notify;
  int woken = 0;
  auto waiter = testing::start(io, [](Notify n, int& count) -> awaitable<void> {
    for (;;) {
      co_await n.notified();
      ++count;
    }
  }(notify, woken));

  notify.notify_one();
  notify.notify_one();
  run_until_idle(io);
  // Both notifications landed before the waiter ran, leaving one permit and one wake.
  EXPECT_EQ(woken, 1) << "two notifications before the wait make one permit";

  // A copy shares the state, so notifying it wakes the waiter parked on the original.
  Notify copy = notify;  // copies share the permit
  copy.notify_one();
  run_until_idle(io);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(waiter->done);
}

TEST(NotifyTest, TryTakeConsumesThePermit) {
  Notify notify;
  EXPECT_FALSE(notify.try_take());
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(notify.try_take());
  EXPECT_FALSE(notify.try_take());
}

}  // namespace
}  // namespace crv::async
