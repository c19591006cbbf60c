// A queue whose receiver is an OS thread (a capture or clipboard worker): receive() blocks the
// thread, optionally up to a deadline; send() never waits and may run anywhere, the runtime
// included. Senders are copyable handles; when the last is gone the receiver drains what is
// queued and then sees "closed". When the receiver is gone, queued items are destroyed and
// sends are refused.
//
// Only the newest item of each kind waits: an item sent while another of its kind is queued
// takes that one's place instead of queueing behind it. The queue so holds at most one item per
// kind, however fast the senders go (a viewer, say) and however slowly the thread takes them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/queue_status.h"

namespace crv::async {

namespace detail {

template <typename T>
struct ThreadQueueState {
  explicit ThreadQueueState(std::size_t (*k)(const T&)) : kind(k) {}

  std::size_t (*const kind)(const T&);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class ThreadReceiver;

template <typename T>
class ThreadSender {
 public:
  ThreadSender() = default;  // no queue: sends are refused
  ThreadSender(const ThreadSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ThreadSender(ThreadSender&&) noexcept = default;
  ThreadSender& operator=(ThreadSender other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ThreadSender() { close(); }

  // Never waits. False when the receiver is gone (or this handle is empty): the item is dropped.
  bool send(T item) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      const std::size_t kind = state_->kind(item);
      auto same = std::ranges::find_if(
          state_->items, [&](const T& queued) { return state_->kind(queued) == kind; });
      if (same != state_->items.end()) {
        *same = std::move(item);
      } else {
        state_->items.push_back(std::move(item));
      }
    }
    state_->changed.notify_one();
    return true;
  }

  // Drops this handle; the queue closes when it was the last.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    bool last = false;
    {
      std::lock_guard lock(state->mutex);
      last = --state->senders == 0;
    }
    if (last) state->changed.notify_all();
  }

 private:
  template <typename U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> make_thread_queue(
      std::size_t (*kind)(const U&));
  explicit ThreadSender(std::shared_ptr<detail::ThreadQueueState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::ThreadQueueState<T>> state_;
};

template <typename T>
class ThreadReceiver {
 public:
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ThreadReceiver() { release(); }

  // Blocks until an item comes; nullopt once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    auto item = take(lock);
    if (item) return std::move(*item);
    return std::nullopt;
  }

  // Blocks until an item comes or the deadline passes (then `empty`).
  template <typename Clock, typename Duration>
  std::expected<T, RecvError> receive_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, deadline,
                               [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }
  template <typename Rep, typename Period>
  std::expected<T, RecvError> receive_for(std::chrono::duration<Rep, Period> timeout) {
    return receive_until(std::chrono::steady_clock::now() + timeout);
  }
  std::expected<T, RecvError> try_receive() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  template <typename U>
  friend std::pair<ThreadSender<U>, ThreadReceiver<U>> make_thread_queue(
      std::size_t (*kind)(const U&));
  explicit ThreadReceiver(std::shared_ptr<detail::ThreadQueueState<T>> state)
      : state_(std::move(state)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    return std::unexpected(state_->senders == 0 ? RecvError::closed : RecvError::empty);
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;  // destroyed after the lock
    std::lock_guard lock(state->mutex);
    state->receiver_alive = false;
    dropped.swap(state->items);
  }

  std::shared_ptr<detail::ThreadQueueState<T>> state_;
};

// `kind` sorts the items into the kinds of which one each may wait; it must be cheap and must not
// call back into the queue.
template <typename T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> make_thread_queue(std::size_t (*kind)(const T&)) {
  auto state = std::make_shared<detail::ThreadQueueState<T>>(kind);
  return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace crv::async
