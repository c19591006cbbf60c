// A clock for tests: time stands still until the test moves it. advance() wakes the sleepers
// that have fallen due, earliest first; they run when the test next runs the io_context:
//
//   clock.advance(5s);
//   run_until_idle(io);   // the woken tasks run until each waits again or ends
//
// run_for(io, d) does both while stepping through every deadline on the way, so a task that
// sleeps again within d is woken at its own deadline. Thread-safe; sleepers keep the clock's
// state alive and stay parked if the clock is destroyed (they end with their io_context).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/async/clock.h"

namespace crv::async {

class FakeClock final : public Clock {
 public:
  // Monotonic time starts at an arbitrary fixed point, wall time at `system_start`.
  explicit FakeClock(
      SystemTimePoint system_start = SystemTimePoint(std::chrono::seconds(1'700'000'000)));

  [[nodiscard]] TimePoint now() const override;
  [[nodiscard]] SystemTimePoint system_now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

  // Moves both clocks forward by d and wakes every sleeper due by then, earliest first.
  void advance(Duration d);
  // Moves forward by d one deadline at a time, running io's ready handlers after each step.
  void run_for(boost::asio::io_context& io, Duration d);

  // The earliest deadline of a parked sleeper, if any: what a test checks to see a wait.
  [[nodiscard]] std::optional<TimePoint> next_deadline() const;
  [[nodiscard]] std::size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs io's handlers until none is ready: every task has ended or waits (on a fake sleep, a
// queue, ...). Restarts io first, so it may be called again after io ran out of work.
void run_until_idle(boost::asio::io_context& io);

}  // namespace crv::async
