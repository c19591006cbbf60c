#include "crv-agent/ipc/frame_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace crv::ipc {

using boost::asio::awaitable;

namespace {

// Parks until a release when n bytes do not fit; takes them (and sets `taken`) when they do. A
// plain function: the lambdas must not be temporaries of a co_await expression (g++ 12 may
// destroy those twice).
template <typename State>
awaitable<void> take_or_park(std::shared_ptr<State> state, std::size_t n, bool& taken) {
  return async::detail::park(
      [state, n, &taken](std::shared_ptr<async::detail::Waiter> waiter) {
        std::lock_guard lock(state->mutex);
        if (state->in_use + n <= state->capacity) {
          state->in_use += n;
          taken = true;
          return false;
        }
        state->waiters.add(std::move(waiter));
        return true;
      },
      [state](const async::detail::Waiter* waiter) {
        std::lock_guard lock(state->mutex);
        state->waiters.remove(waiter);
      });
}

}  // namespace

awaitable<void> FrameBudget::acquire(std::size_t n) {
  // Every release wakes every waiter: each tries again, and one that does not fit waits on.
  for (;;) {
    bool taken = false;
    auto waiting = take_or_park(state_, n, taken);
    co_await std::move(waiting);
    if (taken) co_return;
  }
}

void FrameBudget::release(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->in_use -= n;
  state_->waiters.wake_all();
}

std::size_t FrameBudget::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_use;
}

awaitable<Result<void>> write_ipc_frame(PipeStream& pipe, const proto::IpcMessage& message) {
  const proto::Bytes frame = proto::ipc_frame(message);
  std::span<const std::uint8_t> left(frame);
  while (!left.empty()) {
    auto written = co_await pipe.write_some(left);
    if (!written) co_return fail(std::move(written.error()));
    if (*written == 0) co_return fail("write zero");
    left = left.subspan(*written);
  }
  co_return Result<void>();
}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

awaitable<void> BudgetShare::take(std::shared_ptr<FrameBudget> budget, std::size_t n) {
  co_await budget->acquire(n);
  budget_ = std::move(budget);
  held_ = n;
}

void BudgetShare::reset() {
  if (held_ != 0) budget_->release(std::exchange(held_, 0));
  budget_.reset();
}

namespace {

std::uint32_t little_endian(const std::uint8_t (&prefix)[4]) {
  return std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 | std::uint32_t{prefix[2]} << 16 |
         std::uint32_t{prefix[3]} << 24;
}

// How far one frame has come.
struct FrameProgress {
  std::uint8_t prefix[4];
  std::size_t have = 0;  // length bytes received
  std::optional<FrameBuffer> message;
  bool budgeted = false;  // the frame holds what its length needs of the budget
};

// What the frame must take from the budget before it grows past the bytes every frame may hold.
std::size_t budget_need(const FrameBuffer& message, std::uint32_t length) {
  if (message.next_growth() + message.allocated() <= kUnbudgetedFrameBytes) return 0;
  return length - kUnbudgetedFrameBytes;
}

// Reads on until the frame is complete (true) or must take its budget before it may grow
// (false).
awaitable<Result<bool>> read_until_budget(PipeStream& pipe, FrameProgress& p) {
  while (p.have < 4) {
    auto got = co_await pipe.read_some(std::span(p.prefix).subspan(p.have));
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return fail("unexpected end of file");
    p.have += *got;
  }
  const std::uint32_t length = little_endian(p.prefix);
  if (length > proto::kMaxIpcFrameLen) {
    co_return fail("IPC frame too large (" + std::to_string(length) + " bytes)");
  }
  if (!p.message) p.message.emplace(length);
  while (!p.message->complete()) {
    if (!p.budgeted && budget_need(*p.message, length) != 0) co_return false;
    auto got = co_await pipe.read_some(p.message->room());
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return fail("early eof");
    p.message->advance(*got);
  }
  co_return true;
}

}  // namespace

awaitable<Result<Frame>> read_ipc_frame(PipeStream& pipe, const FrameLimits& limits) {
  FrameProgress p;
  // Between frames a client may stay silent as long as it likes.
  auto first = co_await pipe.read_some(p.prefix);
  if (!first) co_return fail(std::move(first.error()));
  if (*first == 0) co_return fail("unexpected end of file");
  p.have = *first;

  using namespace boost::asio::experimental::awaitable_operators;
  Frame frame;
  auto time_left = limits.time_limit;
  for (;;) {
    const auto started = limits.clock->now();
    // Named, not made inside the co_await expression (g++ 12 may destroy such temporaries twice).
    auto reading = read_until_budget(pipe, p);
    auto sleeping = limits.clock->sleep_until(started + time_left);
    auto either = std::move(reading) || std::move(sleeping);
    auto outcome = co_await std::move(either);
    if (outcome.index() == 1) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit);
      co_return fail("IPC frame incomplete after " + std::to_string(seconds.count()) + " s");
    }
    auto& read = std::get<0>(outcome);
    if (!read) co_return fail(std::move(read.error()));
    if (*read) {
      frame.bytes = p.message->take();
      co_return frame;
    }
    time_left -= limits.clock->now() - started;
    // Not timed: the wait is for other clients' frames, not for this one.
    auto taking = frame.share.take(limits.budget, budget_need(*p.message, little_endian(p.prefix)));
    co_await std::move(taking);
    p.budgeted = true;
  }
}

FrameReader::FrameReader(std::shared_ptr<PipeStream> pipe, FrameLimits limits)
    : state_(std::make_shared<State>()) {
  state_->pipe = std::move(pipe);
  state_->limits = std::move(limits);
}

std::optional<FrameReader::value_type> FrameReader::poll() {
  if (!state_->frame) return std::nullopt;
  state_->arrived.try_take();
  return std::exchange(state_->frame, std::nullopt);
}

awaitable<void> FrameReader::ready() {
  if (state_->frame) co_return;
  if (!state_->reading) {
    state_->reading = true;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, read_into(state_), boost::asio::detached);
  }
  co_await state_->arrived.ready();
}

awaitable<void> FrameReader::read_into(std::shared_ptr<State> state) {
  Result<Frame> frame = fail("reading the pipe stopped");
  try {
    frame = co_await read_ipc_frame(*state->pipe, state->limits);
  } catch (const std::exception& e) {
    // The executor is shutting down or the pipe's wait was torn down under it.
    frame = fail(e.what());
  }
  state->reading = false;
  state->frame.emplace(std::move(frame));
  state->arrived.notify_one();
}

}  // namespace crv::ipc
