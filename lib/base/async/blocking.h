// Runs a blocking call off the runtime and awaits its result: the calling coroutine resumes on
// its own executor with fn's value, or fn's exception rethrown. Cancellation cannot stop fn
// once it runs, so the caller waits for it to return (it may use the caller's locals) and an
// abort takes effect at the caller's next suspension point. A caller that must not wait for a
// call that may hang runs it as a task of its own and races the task's end (race.h) against a
// deadline.
//
// Three places to run the call: a thread pool, which must be joined before the caller's
// io_context is destroyed (fn's completion reaches that io_context from the pool's thread);
// ThreadPerCall, where each call has a thread of its own, so that one that hangs (a pipeline
// that never stops) holds up no later call (a call on ThreadPerCall should own what it uses); or
// a Lane, one call at a time on a thread that nothing else uses, for calls that may take minutes
// on behalf of someone outside the program and must hold up none of its own work.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace crv::async {

// Starts a thread for every call. Copies share the count of calls under way; the threads are
// detached, so nothing joins a call that never returns.
class ThreadPerCall {
 public:
  ThreadPerCall() = default;

  // Starts fn on a thread of its own; throws std::system_error when no thread can be started
  // (fn is then not run). An exception fn throws ends its thread quietly.
  template <typename F>
  void post(F fn) {
    auto state = state_;
    {
      std::lock_guard lock(state->mutex);
      ++state->running;
    }
    try {
      std::thread([state, fn = std::move(fn)]() mutable {
        try {
          fn();
        } catch (...) {
        }
        state->finished();
      }).detach();
    } catch (...) {
      state->finished();
      throw;
    }
  }

  // How many calls have not returned yet.
  [[nodiscard]] std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
  }
  // Waits until no call is under way, at most `limit`; true when none is.
  bool wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, limit, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;

    void finished() {
      std::lock_guard lock(mutex);
      if (--running == 0) idle.notify_all();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

namespace detail {

template <typename F>
void post_blocking(boost::asio::thread_pool& pool, F fn) {
  boost::asio::post(pool, std::move(fn));
}
template <typename F>
void post_blocking(ThreadPerCall& threads, F fn) {
  threads.post(std::move(fn));
}

template <typename R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Starts f on the runner; its outcome completes the handler on the handler's executor. A call
// that cannot be started completes it with that error.
template <typename R, typename Runner, typename Handler, typename F>
void start_blocking(Runner& runner, Handler handler, F f) {
  using Value = BlockingValue<R>;
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  // Shared with the call, so that the handler is still here when the call cannot be started.
  auto pending = std::make_shared<std::optional<Handler>>(std::move(handler));
  auto call = [pending, f = std::move(f), work = std::move(work)]() mutable {
    std::exception_ptr error;
    std::optional<Value> value;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        value.emplace();
      } else {
        value.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::dispatch(boost::asio::append(std::move(**pending), error, std::move(value)));
  };
  try {
    post_blocking(runner, std::move(call));
  } catch (...) {
    boost::asio::post(boost::asio::append(std::move(**pending), std::current_exception(),
                                          std::optional<Value>()));
  }
}

}  // namespace detail

template <typename Runner, typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runner& runner, F fn) {
  using R = std::invoke_result_t<F&>;
  using Signature = void(std::exception_ptr, std::optional<detail::BlockingValue<R>>);
  auto result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
          [&runner](auto handler, F f) {
            detail::start_blocking<R>(runner, std::move(handler), std::move(f));
          },
          boost::asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Refused by a Lane: another call holds it, or the lane is going away.
class LaneRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One call at a time on a thread of its own. A call offered while another runs is refused, not
// queued, so whoever offers calls cannot pile up work or threads. The destructor requests
// stop_token() and then waits for the running call, so a call that watches the token (and
// returns soon once it is requested) never holds up the program's end. Any thread may offer calls.
class Lane {
 public:
  Lane() : worker_([this] { work(); }) {}
  ~Lane() {
    stop_.request_stop();
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Requested when the lane goes away.
  [[nodiscard]] std::stop_token stop_token() const { return stop_.get_token(); }

  // Runs fn on the lane's thread and awaits its value, as run_blocking does; throws LaneRefused,
  // without running fn, while another call holds the lane or once it is going away. The lane is
  // free again as soon as fn has returned, before the caller resumes: a caller that offers the
  // next call on the heels of this one's answer is not refused.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn);

 private:
  // Holds the lane from its taking until it is destroyed; a moved-from Turn holds nothing.
  class Turn {
   public:
    explicit Turn(Lane& lane) : lane_(&lane) {}
    Turn(Turn&& other) noexcept : lane_(std::exchange(other.lane_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (lane_ == nullptr) return;
      std::lock_guard lock(lane_->mutex_);
      lane_->busy_ = false;
    }

   private:
    Lane* lane_;
  };

  // What run_blocking posts to: the lane's thread, the lane already taken.
  struct Thread {
    Lane* lane;
    template <typename G>
    void post(G call) {
      {
        std::lock_guard lock(lane->mutex_);
        lane->next_ = std::move(call);
      }
      lane->wake_.notify_all();
    }
    template <typename G>
    friend void post_blocking(Thread& thread, G call) {
      thread.post(std::move(call));
    }
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return next_ || closing_; });
      // A call offered just before the end still runs: it sees the stop requested.
      if (!next_) return;
      auto call = std::exchange(next_, nullptr);
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool busy_ = false;
  bool closing_ = false;
  std::move_only_function<void()> next_;
  std::stop_source stop_;
  std::thread worker_;  // last: started once everything above exists
};

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> Lane::run(F fn) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) throw LaneRefused("the lane is going away");
    if (busy_) throw LaneRefused("another call holds the lane");
    busy_ = true;
  }
  // The turn ends when fn returns, or with the call when the call is never run.
  auto call = [turn = Turn(*this), fn = std::move(fn)]() mutable {
    const Turn held = std::move(turn);
    return fn();
  };
  Thread thread{this};
  // Named: g++ 12 may destroy temporaries of a co_await expression twice.
  auto running = run_blocking(thread, std::move(call));
  co_return co_await std::move(running);
}

}  // namespace crv::async
