// Time for the runtime: a monotonic clock for deadlines and waits, a wall clock for what is
// shown or compared with other machines, and sleeps as awaitables. A sleep is cancellable
// through Asio cancellation (raced with `||`, or its task aborted): it then throws
// operation_aborted. now() and system_now() may be called from any thread; sleeps run on the
// caller's executor; a pending sleep does not need the Clock object to stay. Code that waits
// takes a Clock& so that tests can hand it a FakeClock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace crv::async {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  [[nodiscard]] virtual TimePoint now() const = 0;
  [[nodiscard]] virtual SystemTimePoint system_now() const = 0;

  // Completes once now() >= deadline; a deadline already passed still goes through the
  // executor once, so a loop of sleeps never starves other tasks.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
  // sleep_until(now() + d), saturated at the end of time.
  boost::asio::awaitable<void> sleep(Duration d);
};

// The machine's clocks; sleeps on a steady_timer of the calling coroutine's executor.
class RealClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] SystemTimePoint system_now() const override {
    return std::chrono::system_clock::now();
  }
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;
};

// One RealClock for the whole program, for callers not given a clock of their own.
Clock& real_clock();

}  // namespace crv::async
