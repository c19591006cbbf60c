// Frames on one pipe connection: the agent's writer, and a reader that assembles one frame at a
// time (4-byte little-endian length, then the message) while the connection's handler also waits
// for other events. Both run on the connection's executor only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/notify.h"
#include "base/error.h"
#include "crv-proto/ipc_message.h"
#include "ipc/pipe.h"

namespace crv::ipc {

// Writes the whole frame of `message`, length and message back to back. A write that takes no
// bytes fails with "write zero"; other write failures are returned as they came. Never flushes:
// a client that stops reading must not hold a runtime thread, only this connection's task.
boost::asio::awaitable<Result<void>> write_ipc_frame(PipeStream& pipe,
                                                     const proto::IpcMessage& message);

// Reads exactly one frame: its message bytes, or "unexpected end of file" (the pipe ended before
// a length was complete), "IPC frame too large ({n} bytes)" (checked before anything of the body
// is read or allocated), "early eof" (it ended inside the body) or the read's own failure.
boost::asio::awaitable<Result<proto::Bytes>> read_ipc_frame(PipeStream& pipe);

// The reading side of a connection as a source for async::race (a frame has been read). The read
// in flight is never cancelled when another event wins a pass: it goes on in a task of its own,
// so the frame's progress is kept and no received byte is lost. The task holds the pipe; closing
// the pipe ends it.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<PipeStream> pipe);

  using value_type = Result<proto::Bytes>;
  // The frame (or the failure that ended reading) once it is complete; takes it.
  std::optional<value_type> poll();
  // Starts reading the next frame when none is being read, then waits until poll() has one.
  boost::asio::awaitable<void> ready();

 private:
  struct State {
    std::shared_ptr<PipeStream> pipe;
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
