// Helpers for the pipe server's tests: an agent state with its writing side, a client connected
// to a handler over the system's real pipe, and whole frames in and out on the client's end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/machine_mode.h"
#include "crv-agent/ipc/ipc_handler.h"
#include "crv-agent/lib/agent_state.h"
#include "crv-proto/ipc_message.h"
#include "ipc/pipe_test_support.h"

namespace crv::ipc::testing {

// A support-mode agent by default; device mode has the credentials queue.
inline AgentStateParts support_agent() {
  return make_agent_state(StatusValue{.mode = kStatusModeSupport}, false);
}
inline AgentStateParts device_agent(std::shared_ptr<const crypto::Ed25519KeyPair> key = nullptr) {
  return make_agent_state(StatusValue{.mode = kStatusModeDevice}, true, std::move(key));
}

// Sets the process-wide machine flag for one test.
class MachineModeScope {
 public:
  explicit MachineModeScope(bool machine) { crv::testing::set_machine_mode_for_testing(machine); }
  ~MachineModeScope() { crv::testing::reset_machine_mode_for_testing(); }
  MachineModeScope(const MachineModeScope&) = delete;
  MachineModeScope& operator=(const MachineModeScope&) = delete;
};

// The client's end of a connection whose server end runs handle_ipc_client; `ended` holds the
// handler's failure once it has returned.
struct Client {
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeStream> pipe;
  std::shared_ptr<std::optional<Error>> ended = std::make_shared<std::optional<Error>>();
};

inline boost::asio::awaitable<void> record_end(std::shared_ptr<PipeStream> server,
                                               std::shared_ptr<AgentState> state,
                                               std::uint64_t connection,
                                               std::shared_ptr<std::optional<Error>> ended,
                                               UpdateJobs updates, FrameLimits limits) {
  auto handling = handle_ipc_client(server, std::move(state), connection, std::move(updates),
                                    std::move(limits));
  ended->emplace(co_await std::move(handling));
  server->close();
}

// The limits are passed by pointer (the standard ones when null): a by-value default made in a
// co_await expression is destroyed twice by g++ 12.
inline boost::asio::awaitable<Client> connect_handler(std::shared_ptr<AgentState> state,
                                                      std::uint64_t connection = 1,
                                                      UpdateJobs updates = {},
                                                      const FrameLimits* limits = nullptr) {
  const auto executor = co_await boost::asio::this_coro::executor;
  Client c;
  const std::string name = unique_pipe_name();
  c.listener = must(listen_pipe(executor, name, {}));
  c.pipe = must(open_pipe(executor, name));
  std::shared_ptr<PipeStream> server = must(co_await c.listener->accept());
  boost::asio::co_spawn(executor,
                        record_end(std::move(server), std::move(state), connection, c.ended,
                                   std::move(updates), limits ? *limits : FrameLimits{}),
                        boost::asio::detached);
  co_return c;
}

inline boost::asio::awaitable<void> send(PipeStream& pipe, const proto::IpcMessage& message) {
  const auto frame = proto::ipc_frame(message);
  co_await write_all(pipe, frame);
}

// Lets the handler or server run until it waits again.
inline boost::asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
}

// The next whole frame, decoded; throws when the pipe ends or the frame does not decode.
inline boost::asio::awaitable<proto::IpcMessage> receive(PipeStream& pipe) {
  const auto prefix = co_await read_exact(pipe, 4);
  const std::size_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 | prefix[3] << 24;
  const auto bytes = co_await read_exact(pipe, length);
  auto message = proto::decode_ipc_message(bytes);
  if (!message) throw std::runtime_error(message.error().text());
  co_return std::move(*message);
}

// Reads the two push groups of a new connection (the support group with or without
// SupportState) and returns them in the order they came.
inline boost::asio::awaitable<std::vector<proto::IpcMessage>> receive_initial_pushes(
    PipeStream& pipe, bool with_support_code) {
  std::vector<proto::IpcMessage> out;
  const std::size_t count = with_support_code ? 4 : 3;
  while (out.size() < count) out.push_back(co_await receive(pipe));
  co_return out;
}

// A client of the pipe server under `name`, past its first pushes.
inline boost::asio::awaitable<std::unique_ptr<PipeStream>> served_client(const std::string& name) {
  auto pipe = must(open_pipe(co_await boost::asio::this_coro::executor, name));
  co_await receive_initial_pushes(*pipe, false);
  co_return pipe;
}

// Sends GetStatus with `id` and checks that the next frame is its reply.
inline boost::asio::awaitable<void> expect_status_reply(PipeStream& pipe, std::uint32_t id) {
  const proto::IpcMessage status{id, proto::GetStatus{}};
  co_await send(pipe, status);
  const auto reply = co_await receive(pipe);
  EXPECT_EQ(reply.id, id);
}

template <typename T>
const T& body_as(const proto::IpcMessage& message) {
  const T* body = std::get_if<T>(&message.body);
  if (body == nullptr) {
    throw std::runtime_error("unexpected body kind " + std::to_string(message.body.index()));
  }
  return *body;
}

// The reply to one request as a connection gets it. Update jobs run on a lane of this call's
// own, which goes before its runtime.
inline proto::IpcBody answered(RequestContext& context, proto::IpcBody request) {
  boost::asio::io_context io;
  async::Lane lane;
  context.updates.lane = &lane;
  proto::IpcBody reply;
  run_test(io, [](RequestContext& context, proto::IpcBody request,
                  proto::IpcBody& reply) -> boost::asio::awaitable<void> {
    auto answering = answer_request(context, std::move(request));
    reply = co_await std::move(answering);
  }(context, std::move(request), reply));
  context.updates.lane = nullptr;
  return reply;
}

}  // namespace crv::ipc::testing
