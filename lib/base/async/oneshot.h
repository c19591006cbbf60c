// A one-shot reply: the sender delivers one value, the receiver awaits it. If the sender is
// destroyed without sending, the receiver gets nullopt ("sender dropped") instead of a hang;
// if the receiver is gone, send() reports it. The sender may run on any thread (an OS thread
// answering a start-up request, say); the receiver resumes on its own executor. Race the
// reply against other waits with race(), not `||`, which may drop a value taken by the loser.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/park.h"
#include "base/async/queue_status.h"

namespace crv::async {

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList receiver;
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;  // nothing to answer
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value and uses up this sender. False when the receiver is gone, or when this
  // sender was already used.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    state->receiver.wake_all();
    return true;
  }
  // False once the receiver is gone: the answer is no longer awaited.
  [[nodiscard]] bool is_awaited() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->receiver.wake_all();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or nullopt when the sender was dropped without sending (or the value was
  // already taken).
  boost::asio::awaitable<std::optional<T>> receive() { return receive_impl(state_); }

  std::expected<T, RecvError> try_receive() { return take(*state_); }

  // Waits until receive() would complete at once, taking nothing.
  boost::asio::awaitable<void> ready() const { return ready_on(state_); }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  static std::expected<T, RecvError> take(detail::OneShotState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (state.value) {
      T value = std::move(*state.value);
      state.value.reset();
      return value;
    }
    return std::unexpected(state.sender_alive ? RecvError::empty : RecvError::closed);
  }

  static boost::asio::awaitable<void> ready_on(std::shared_ptr<detail::OneShotState<T>> state) {
    return detail::park(
        [state](std::shared_ptr<detail::Waiter> waiter) {
          std::lock_guard lock(state->mutex);
          if (state->value || !state->sender_alive) return false;
          state->receiver.add(std::move(waiter));
          return true;
        },
        [state](const detail::Waiter* waiter) {
          std::lock_guard lock(state->mutex);
          state->receiver.remove(waiter);
        });
  }

  static boost::asio::awaitable<std::optional<T>> receive_impl(
      std::shared_ptr<detail::OneShotState<T>> state) {
    for (;;) {
      auto value = take(*state);
      if (value) co_return std::move(*value);
      if (value.error() == RecvError::closed) co_return std::nullopt;
      co_await ready_on(state);
    }
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;  // destroyed after the lock
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->value);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace crv::async
