// Runs a blocking call on a thread pool and awaits its result: the calling coroutine resumes on
// its own executor with fn's value, or fn's exception rethrown. Cancellation cannot stop fn
// once it runs, so the caller waits for it to return (it may use the caller's locals) and an
// abort takes effect at the caller's next suspension point. The pool is joined before the
// caller's io_context is destroyed: fn's completion reaches that io_context from the pool's thread.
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
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace crv::async {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool,
                                                              F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
        [&pool](auto handler, F f) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [handler = std::move(handler), f = std::move(f),
                                   work = std::move(work)]() mutable {
            std::exception_ptr error;
            try {
              f();
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::dispatch(boost::asio::append(std::move(handler), error));
          });
        },
        boost::asio::use_awaitable, std::move(fn));
  } else {
    auto result = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                       void(std::exception_ptr, std::optional<R>)>(
        [&pool](auto handler, F f) {
          auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
          boost::asio::post(pool, [handler = std::move(handler), f = std::move(f),
                                   work = std::move(work)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            boost::asio::dispatch(boost::asio::append(std::move(handler), error, std::move(value)));
          });
        },
        boost::asio::use_awaitable, std::move(fn));
    co_return std::move(*result);
  }
}

}  // namespace crv::async
