/*
 * FakeClock keeps monotonic time, wall time and a deadline-ordered multimap of parked waiters in a
 * shared State guarded by one mutex. sleep_until parks the coroutine through detail::park. The
 * first callback registers the waiter unless its deadline has passed; the second removes it when
 * the sleep is withdrawn, as when it loses a race. advance moves both times and wakes the waiters
 * now due. run_for repeats that one deadline at a time, and run_until_idle drains ready handlers
 * between steps.
 */
#include "base/async/fake_clock.h"

#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "base/async/park.h"

namespace crv::async {

struct FakeClock::State {
  mutable std::mutex mutex;
  TimePoint now{std::chrono::hours(1)};
  SystemTimePoint system_now;
  // Equal deadlines keep the order in which their sleepers parked.
  std::multimap<TimePoint, std::shared_ptr<detail::Waiter>> sleepers;
};

FakeClock::FakeClock(SystemTimePoint system_start) : state_(std::make_shared<State>()) {
  state_->system_now = system_start;
}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

Clock::SystemTimePoint FakeClock::system_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->system_now;
}

boost::asio::awaitable<void> FakeClock::sleep_until(TimePoint deadline) {
  // The parked coroutine holds the state, not the FakeClock object.
  return detail::park(
      [state = state_, deadline](std::shared_ptr<detail::Waiter> waiter) {
        std::lock_guard lock(state->mutex);
        // A reached deadline is not parked, so such a sleep completes without any advance.
        if (deadline <= state->now) return false;
        state->sleepers.emplace(deadline, std::move(waiter));
        return true;
      },
      [state = state_, deadline](const detail::Waiter* waiter) {
        std::lock_guard lock(state->mutex);
        // Several sleepers may share a deadline, so the withdrawn one is found by pointer within
        // that range.
        auto [first, last] = state->sleepers.equal_range(deadline);
        for (auto it = first; it != last; ++it) {
          if (it->second.get() == waiter) {
            state->sleepers.erase(it);
            return;
          }
        }
      });
}

void FakeClock::advance(Duration d) {
  std::vector<std::shared_ptr<detail::Waiter>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->system_now += std::chrono::duration_cast<SystemTimePoint::duration>(d);
    // upper_bound makes a deadline equal to the new now count as due.
    auto end = state_->sleepers.upper_bound(state_->now);
    for (auto it = state_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->sleepers.erase(state_->sleepers.begin(), end);
  }
  // Woken in map order, earliest deadline first, after the lock is released.
  for (auto& waiter : due) waiter->wake();
}

void FakeClock::run_for(boost::asio::io_context& io, Duration d) {
  const TimePoint target = now() + d;
  run_until_idle(io);
  while (auto next = next_deadline()) {
    if (*next > target) break;
    // For example, with now at 0 s, a deadline at 1 s and a target of 90 s, this step advances 1
    // s, and the woken task may park a new deadline before the next check.
    advance(*next - now());
    run_until_idle(io);
  }
  // A last step reaches the target even when no deadline lies exactly on it.
  advance(target - now());
  run_until_idle(io);
}

std::optional<Clock::TimePoint> FakeClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return state_->sleepers.begin()->first;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

void run_until_idle(boost::asio::io_context& io) {
  // restart is needed because once poll has run out of work the context stays stopped.
  io.restart();
  while (io.poll() != 0) {
  }
}

}  // namespace crv::async
