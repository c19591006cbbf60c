// A spawned coroutine and the handle that owns it. abort() (or dropping the handle) cancels the
// task through Asio cancellation: it ends at its next suspension point, where the awaited
// operation throws operation_aborted. wait() awaits its end however it ended; join() also
// returns its result or rethrows what ended it. Use the handle on the task's executor; abort()
// may also be called from another thread (it is posted there). detach() lets the task run on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/park.h"

namespace crv::async {

namespace detail {

template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;
  boost::asio::cancellation_signal abort;  // emitted on `executor` only
  std::mutex mutex;
  bool done = false;
  std::variant<std::monostate, Value, std::exception_ptr> outcome;
  WaitList waiters;

  void finish(std::exception_ptr e, Value v) {
    std::lock_guard lock(mutex);
    done = true;
    if (e) {
      outcome.template emplace<2>(std::move(e));
    } else {
      outcome.template emplace<1>(std::move(v));
    }
    waiters.wake_all();
  }
};

}  // namespace detail

template <typename T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~TaskHandle() { abort(); }

  // Asks the task to end; it does so at its next suspension point. No effect once it has ended.
  void abort() {
    if (!state_) return;
    boost::asio::dispatch(state_->executor, [state = state_] {
      if (!state->done) state->abort.emit(boost::asio::cancellation_type::terminal);
    });
  }
  // Lets the task run on without this handle.
  void detach() { state_.reset(); }

  // True also for an empty handle.
  [[nodiscard]] bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

  // Completes when the task has ended, however it ended.
  boost::asio::awaitable<void> wait() const { return wait_on(state_); }

  // The task's result; rethrows its exception (operation_aborted when it was aborted). The
  // result is moved out: join once.
  boost::asio::awaitable<T> join() { return join_impl(state_); }

 private:
  template <typename U>
  friend TaskHandle<U> spawn(const boost::asio::any_io_executor& ex,
                             boost::asio::awaitable<U> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::TaskState<T>> state) {
    return detail::park(
        [state](std::shared_ptr<detail::Waiter> waiter) {
          std::lock_guard lock(state->mutex);
          if (state->done) return false;
          state->waiters.add(std::move(waiter));
          return true;
        },
        [state](const detail::Waiter* waiter) {
          std::lock_guard lock(state->mutex);
          state->waiters.remove(waiter);
        });
  }

  static boost::asio::awaitable<T> join_impl(std::shared_ptr<detail::TaskState<T>> state) {
    co_await wait_on(state);
    std::unique_lock lock(state->mutex);
    auto outcome = std::exchange(state->outcome, {});
    lock.unlock();
    if (auto* e = std::get_if<2>(&outcome)) std::rethrow_exception(*e);
    if constexpr (!std::is_void_v<T>) {
      if (auto* v = std::get_if<1>(&outcome)) co_return std::move(*v);
      throw std::logic_error("task joined twice");
    }
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `ex` (it runs from the executor, not inside this call) and returns its handle.
template <typename T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(ex);
  auto slot = state->abort.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(ex, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              slot, [state](std::exception_ptr e) { state->finish(e, {}); }));
  } else {
    boost::asio::co_spawn(
        ex, std::move(task),
        boost::asio::bind_cancellation_slot(
            slot, [state](std::exception_ptr e, T v) { state->finish(e, std::move(v)); }));
  }
  return TaskHandle<T>(std::move(state));
}

}  // namespace crv::async
