#include "base/async/notify.h"

#include <mutex>

#include "base/async/park.h"

namespace crv::async {

struct Notify::State {
  std::mutex mutex;
  bool permit = false;
  // Everyone is woken: a woken ready() of a race may pass the permit up, and the notified()
  // waiters behind it must get their chance.
  detail::WaitList waiters;

  bool take() {
    std::lock_guard lock(mutex);
    return std::exchange(permit, false);
  }
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  state_->permit = true;
  state_->waiters.wake_all();
}

bool Notify::try_take() { return state_->take(); }

boost::asio::awaitable<void> Notify::notified() { return notified_impl(state_); }

boost::asio::awaitable<void> Notify::ready() const { return ready_on(state_); }

boost::asio::awaitable<void> Notify::ready_on(std::shared_ptr<State> state) {
  return detail::park(
      [state](std::shared_ptr<detail::Waiter> waiter) {
        std::lock_guard lock(state->mutex);
        if (state->permit) return false;
        state->waiters.add(std::move(waiter));
        return true;
      },
      [state](const detail::Waiter* waiter) {
        std::lock_guard lock(state->mutex);
        state->waiters.remove(waiter);
      });
}

boost::asio::awaitable<void> Notify::notified_impl(std::shared_ptr<State> state) {
  while (!state->take()) co_await ready_on(state);
}

}  // namespace crv::async
