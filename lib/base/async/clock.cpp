/*
 * Implements Clock::sleep on top of sleep_until, RealClock's timer-based sleep_until, and the
 * single program-wide RealClock.
 */
#include "base/async/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace crv::async {

boost::asio::awaitable<void> Clock::sleep(Duration d) {
  const TimePoint start = now();
  // Saturates instead of overflowing: if d is more than the room left before TimePoint::max(), the
  // deadline is max.
  const TimePoint deadline = d > TimePoint::max() - start ? TimePoint::max() : start + d;
  return sleep_until(deadline);
}

boost::asio::awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace crv::async
