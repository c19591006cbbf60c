// Async queues with many senders and one receiver. make_queue() is unbounded: send() never
// waits. make_bounded_queue(n) holds at most n items: try_send() refuses when full and the
// caller decides what to drop. Senders are copyable handles; when the last one is gone the
// receiver drains what is queued and then receive() returns nullopt ("closed"), the normal way
// to stop a consumer. When the receiver is gone, queued items are destroyed and sends are
// refused. Senders may run on any thread (the receiver resumes on its own executor); the
// receiver belongs to one task at a time. To wait on a queue and something else, use race():
// a receive() that loses an `||` may already have taken its item.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/park.h"
#include "base/async/queue_status.h"

namespace crv::async {

template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList receiver;

  TrySend push(T&& item) {
    std::lock_guard lock(mutex);
    if (!receiver_alive) return TrySend::closed;
    if (items.size() >= capacity) return TrySend::full;
    items.push_back(std::move(item));
    receiver.wake_all();
    return TrySend::sent;
  }
};

// Counts the live senders of a queue; the last one out closes it.
template <typename T>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~SenderHandle() { close(); }

  // Drops this handle; the queue closes when it was the last.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    if (--state->senders == 0) state->receiver.wake_all();
  }
  [[nodiscard]] bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 protected:
  std::shared_ptr<QueueState<T>> state_;
};

}  // namespace detail

template <typename T>
class Sender : public detail::SenderHandle<T> {
 public:
  Sender() = default;  // no queue: sends are refused

  // Never waits. False when the receiver is gone (or this handle is empty): the item is dropped.
  bool send(T item) { return this->state_ && this->state_->push(std::move(item)) == TrySend::sent; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state)
      : detail::SenderHandle<T>(std::move(state)) {}
};

template <typename T>
class BoundedSender : public detail::SenderHandle<T> {
 public:
  BoundedSender() = default;  // no queue: sends are refused

  // Never waits. The item is moved from only when the result is `sent`.
  TrySend try_send(T&& item) {
    if (!this->state_) return TrySend::closed;
    return this->state_->push(std::move(item));
  }
  TrySend try_send(const T& item) {
    T copy(item);
    return try_send(std::move(copy));
  }

 private:
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> make_bounded_queue(std::size_t capacity);
  explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> state)
      : detail::SenderHandle<T>(std::move(state)) {}
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item, or nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_impl(state_); }

  std::expected<T, RecvError> try_receive() { return try_receive_from(*state_); }

  // Waits until receive() would complete at once, taking nothing.
  boost::asio::awaitable<void> ready() const { return ready_on(state_); }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  template <typename U>
  friend std::pair<BoundedSender<U>, Receiver<U>> make_bounded_queue(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static std::expected<T, RecvError> try_receive_from(detail::QueueState<T>& state) {
    std::lock_guard lock(state.mutex);
    if (!state.items.empty()) {
      T item = std::move(state.items.front());
      state.items.pop_front();
      return item;
    }
    return std::unexpected(state.senders == 0 ? RecvError::closed : RecvError::empty);
  }

  static boost::asio::awaitable<void> ready_on(std::shared_ptr<detail::QueueState<T>> state) {
    return detail::park(
        [state](std::shared_ptr<detail::Waiter> waiter) {
          std::lock_guard lock(state->mutex);
          if (!state->items.empty() || state->senders == 0) return false;
          state->receiver.add(std::move(waiter));
          return true;
        },
        [state](const detail::Waiter* waiter) {
          std::lock_guard lock(state->mutex);
          state->receiver.remove(waiter);
        });
  }

  // The coroutine holds the state itself: the Receiver object may move while it waits.
  static boost::asio::awaitable<std::optional<T>> receive_impl(
      std::shared_ptr<detail::QueueState<T>> state) {
    for (;;) {
      auto item = try_receive_from(*state);
      if (item) co_return std::move(*item);
      if (item.error() == RecvError::closed) co_return std::nullopt;
      co_await ready_on(state);
    }
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;  // destroyed after the lock
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->items);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

// capacity >= 1.
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity) {
  assert(capacity >= 1);
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace crv::async
