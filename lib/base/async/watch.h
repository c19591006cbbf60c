// A watched value: one writer side publishes a value, any number of readers read the latest
// one and wait for the next. Every set() or modify() raises the version and wakes the readers;
// a reader that missed versions sees only the latest value. When the writer side is closed or
// destroyed, waiting readers get a closed result (nullopt) once they have seen the last value.
// Thread-safe: writers and get() may run on any thread (an OS thread publishing to the
// runtime, say); a woken reader resumes on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/park.h"

namespace crv::async {

template <typename T>
struct Versioned {
  T value;
  std::uint64_t version;
};

template <typename T>
class WatchReceiver;

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList readers;
};

}  // namespace detail

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;  // no watch: writes go nowhere
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void set(T value) {
    modify([&value](T& current) { current = std::move(value); });
  }
  // Calls f(T&) under the watch's lock, then raises the version (also when f changed
  // nothing) and wakes the readers. f must be short and must not touch this watch.
  template <typename F>
  void modify(F&& f) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::forward<F>(f)(state_->value);
    ++state_->version;
    state_->readers.wake_all();
  }

  [[nodiscard]] Versioned<T> get() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }
  // A new reader of the same value.
  [[nodiscard]] WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

  // Tells the readers that no value will follow; also done by the destructor.
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->readers.wake_all();
  }
  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  [[nodiscard]] Versioned<T> get() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // The latest value once its version is above `since`; nullopt when the writer has closed
  // without publishing a newer one. A closed watch never waits.
  boost::asio::awaitable<std::optional<Versioned<T>>> changed(std::uint64_t since) const {
    return changed_impl(state_, since);
  }
  // Without waiting: an engaged result is what changed(since) would return now.
  [[nodiscard]] std::optional<std::optional<Versioned<T>>> try_changed(std::uint64_t since) const {
    std::lock_guard lock(state_->mutex);
    if (state_->version > since) return Versioned<T>{state_->value, state_->version};
    if (state_->closed) return std::optional<Versioned<T>>();
    return std::nullopt;
  }
  // Waits until changed(since) would complete at once, reading nothing.
  boost::asio::awaitable<void> ready(std::uint64_t since) const {
    return detail::park(
        [state = state_, since](std::shared_ptr<detail::Waiter> waiter) {
          std::lock_guard lock(state->mutex);
          if (state->version > since || state->closed) return false;
          state->readers.add(std::move(waiter));
          return true;
        },
        [state = state_](const detail::Waiter* waiter) {
          std::lock_guard lock(state->mutex);
          state->readers.remove(waiter);
        });
  }

 private:
  friend class WatchSender<T>;
  template <typename U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  static boost::asio::awaitable<std::optional<Versioned<T>>> changed_impl(
      std::shared_ptr<detail::WatchState<T>> state, std::uint64_t since) {
    WatchReceiver reader(std::move(state));
    for (;;) {
      if (auto now = reader.try_changed(since)) co_return std::move(*now);
      co_await reader.ready(since);
    }
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A watch holding `initial` at version 0, and its first reader.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace crv::async
