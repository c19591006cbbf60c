// Frames on one pipe connection: the agent's writer, and a reader that assembles one frame at a
// time (4-byte little-endian length, then the message) while the connection's handler also waits
// for other events. Both run on the connection's executor only.
//
// What a client can make the agent hold with frames is bounded: a frame's buffer grows with the
// bytes that arrive; a frame longer than kUnbudgetedFrameBytes takes the rest of its length out
// of one budget shared by all connections of a server, at once when it first grows past them, and
// holds it until its bytes are let go after decoding (a reader that finds too little free waits,
// and readers that wait hold nothing of the budget, so they cannot hold one another up); and a
// frame must be complete within a time limit, counted from its first byte but not while it waits
// for the budget.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/clock.h"
#include "base/async/notify.h"
#include "base/async/park.h"
#include "base/error.h"
#include "crv-proto/ipc_message.h"
#include "ipc/frame_buffer.h"
#include "ipc/pipe.h"

namespace crv::ipc {

// Every request of the shell fits in what a frame reads without the budget, so a client that
// holds the budget can delay only large frames.
inline constexpr std::size_t kUnbudgetedFrameBytes = FrameBuffer::kFirstRoom;
// Room for four frames of the largest size at once.
inline constexpr std::size_t kFrameBytesInFlight = 4 * proto::kMaxIpcFrameLen;
inline constexpr std::chrono::seconds kFrameTimeLimit{10};

// Bytes that readers take and give back; a reader waits until what it asks for is free. Shared
// by the connections of one server; thread-safe.
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Takes n bytes, waiting until they are free; cancellable (then nothing is taken). n must not
  // exceed the capacity.
  boost::asio::awaitable<void> acquire(std::size_t n);
  void release(std::size_t n);
  [[nodiscard]] std::size_t in_use() const;

 private:
  struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    const std::size_t capacity;
    mutable std::mutex mutex;
    std::size_t in_use = 0;
    // Readers that wait for room, parked as the runtime's own primitives park theirs.
    async::detail::WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

// Budget bytes that one frame holds; given back when the share goes (or is reset). Movable.
class BudgetShare {
 public:
  BudgetShare() = default;
  ~BudgetShare() { reset(); }
  BudgetShare(BudgetShare&& other) noexcept
      : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept;

  // Takes n bytes of `budget` (see FrameBudget::acquire); one take per share.
  boost::asio::awaitable<void> take(std::shared_ptr<FrameBudget> budget, std::size_t n);
  void reset();

 private:
  std::shared_ptr<FrameBudget> budget_;
  std::size_t held_ = 0;
};

// One frame as read: its message bytes and the budget they hold, let go together.
struct Frame {
  proto::Bytes bytes;
  BudgetShare share;
};

// The limits one connection's reader keeps to. Copies share the budget.
struct FrameLimits {
  async::Clock* clock = &async::real_clock();
  async::Clock::Duration time_limit = kFrameTimeLimit;
  std::shared_ptr<FrameBudget> budget = std::make_shared<FrameBudget>(kFrameBytesInFlight);
};

// Writes the whole frame of `message`, length and message back to back. A write that takes no
// bytes fails with "write zero"; other write failures are returned as they came. Never flushes:
// a client that stops reading must not hold a runtime thread, only this connection's task.
boost::asio::awaitable<Result<void>> write_ipc_frame(PipeStream& pipe,
                                                     const proto::IpcMessage& message);

// Reads exactly one frame: its message bytes with their share of the budget, or "unexpected end
// of file" (the pipe ended before a length was complete), "IPC frame too large ({n} bytes)"
// (checked before anything of the body is read or allocated), "early eof" (it ended inside the
// body), "IPC frame incomplete after {t} s" (the time limit ran out; counted from the frame's
// first byte, so an idle client may wait as long as it likes, and stopped while the frame waits
// for the budget) or the read's own failure.
boost::asio::awaitable<Result<Frame>> read_ipc_frame(PipeStream& pipe, const FrameLimits& limits);

// The reading side of a connection as a source for async::race (a frame has been read). The read
// in flight is never cancelled when another event wins a pass: it goes on in a task of its own,
// so the frame's progress is kept and no received byte is lost. The task holds the pipe; closing
// the pipe ends it.
class FrameReader {
 public:
  FrameReader(std::shared_ptr<PipeStream> pipe, FrameLimits limits);

  using value_type = Result<Frame>;
  // The frame (or the failure that ended reading) once it is complete; takes it.
  std::optional<value_type> poll();
  // Starts reading the next frame when none is being read, then waits until poll() has one.
  boost::asio::awaitable<void> ready();

 private:
  struct State {
    std::shared_ptr<PipeStream> pipe;
    FrameLimits limits;
    bool reading = false;
    std::optional<value_type> frame;
    async::Notify arrived;
  };
  static boost::asio::awaitable<void> read_into(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// race() keeps its sources by value; this hands it the reader by reference.
struct FrameArrived {
  using value_type = FrameReader::value_type;
  FrameReader* reader;
  std::optional<value_type> poll() { return reader->poll(); }
  boost::asio::awaitable<void> ready() { return reader->ready(); }
};

}  // namespace crv::ipc
