// Helpers for the pipe tests: a name no other test process uses, whole reads and writes, and a
// runner that drives one test coroutine on a real io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/test_support.h"
#include "ipc/pipe.h"

namespace crv::ipc::testing {

// Test processes run side by side and the names are machine-wide: a random part keeps them apart.
inline std::string unique_pipe_name() {
  std::random_device random;
  return "\\\\.\\pipe\\crv-pipe-test-" + std::to_string(random()) + "-" + std::to_string(random());
}

// The value of a result, or an exception with the error's chain (it ends the test coroutine and
// is reported by run_test).
template <typename T>
T must(Result<T> result) {
  if (!result) throw std::runtime_error(result.error().chain());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline boost::asio::awaitable<std::vector<std::uint8_t>> read_exact(PipeStream& stream,
                                                                    std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = must(co_await stream.read_some(std::span(bytes).subspan(done)));
    if (n == 0) throw std::runtime_error("the pipe ended after " + std::to_string(done) + " bytes");
    done += n;
  }
  co_return bytes;
}

inline boost::asio::awaitable<void> write_all(PipeStream& stream,
                                              std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = must(co_await stream.write_some(bytes));
    if (n == 0) throw std::runtime_error("a write took no bytes");
    bytes = bytes.subspan(n);
  }
}

// Reads until the pipe ends (a read of 0 or a failure); true when it ended.
inline boost::asio::awaitable<bool> ends(PipeStream& stream) {
  std::uint8_t bytes[64];
  for (;;) {
    auto got = co_await stream.read_some(bytes);
    if (!got || *got == 0) co_return true;
  }
}

// Lets the other branches of a parallel group start their operations first.
inline boost::asio::awaitable<void> yield_a_few_times() {
  for (int i = 0; i < 3; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Defined by each system's test file: why this system does not refuse a second first instance
// of a served name, or empty when it does.
std::string first_instance_gap();

// Runs `test` on `io` until it ends; a hang past a generous limit fails instead of blocking the
// whole suite.
inline void run_test(boost::asio::io_context& io, boost::asio::awaitable<void> test) {
  auto outcome = async::testing::start(io, std::move(test));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!outcome->done && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (!outcome->done) {
    ADD_FAILURE() << "the test coroutine did not finish";
    return;
  }
  if (outcome->error) {
    try {
      std::rethrow_exception(outcome->error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace crv::ipc::testing
