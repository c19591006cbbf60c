#include "crv-agent/ipc/frame_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <span>
#include <string>
#include <utility>

namespace crv::ipc {

using boost::asio::awaitable;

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

namespace {

// Fills `buffer` completely; `at_end` names the failure when the pipe ends first.
awaitable<Result<void>> read_exact(PipeStream& pipe, std::span<std::uint8_t> buffer,
                                   const char* at_end) {
  while (!buffer.empty()) {
    auto got = co_await pipe.read_some(buffer);
    if (!got) co_return fail(std::move(got.error()));
    if (*got == 0) co_return fail(at_end);
    buffer = buffer.subspan(*got);
  }
  co_return Result<void>();
}

}  // namespace

awaitable<Result<proto::Bytes>> read_ipc_frame(PipeStream& pipe) {
  std::uint8_t prefix[4];
  if (auto read = co_await read_exact(pipe, prefix, "unexpected end of file"); !read) {
    co_return fail(std::move(read.error()));
  }
  const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                               std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
  if (length > proto::kMaxIpcFrameLen) {
    co_return fail("IPC frame too large (" + std::to_string(length) + " bytes)");
  }
  proto::Bytes message(length);
  if (auto read = co_await read_exact(pipe, message, "early eof"); !read) {
    co_return fail(std::move(read.error()));
  }
  co_return message;
}

FrameReader::FrameReader(std::shared_ptr<PipeStream> pipe) : state_(std::make_shared<State>()) {
  state_->pipe = std::move(pipe);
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
  Result<proto::Bytes> frame = fail("reading the pipe stopped");
  try {
    frame = co_await read_ipc_frame(*state->pipe);
  } catch (const std::exception& e) {
    // The executor is shutting down or the pipe's wait was torn down under it.
    frame = fail(e.what());
  }
  state->reading = false;
  state->frame.emplace(std::move(frame));
  state->arrived.notify_one();
}

}  // namespace crv::ipc
