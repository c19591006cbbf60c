#include "crv-agent/ipc/ipc_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "base/log.h"
#include "base/machine_mode.h"
#include "base/sddl.h"
#include "crv-agent/ipc/ipc_handler.h"
#include "crv-agent/ipc/pipe_security.h"
#include "crv-agent/lib/log_targets.h"
#include "ipc/protected_regions.h"

namespace crv::ipc {

using boost::asio::awaitable;

namespace {

// Ends a client's membership in the count, the protected regions and the pipe's slots however
// its task ends, also when the runtime tears it down.
class ClientPresence {
 public:
  ClientPresence(AgentState& state, std::uint64_t connection, std::shared_ptr<ClientSlots> slots)
      : state_(state), connection_(connection), slots_(std::move(slots)) {
    state_.pipe_client_count.fetch_add(1);
  }
  ~ClientPresence() {
    ProtectedRegions::instance().set_client_protected_regions(connection_, {});
    if (slots_) slots_->release(connection_);
    state_.pipe_client_count.fetch_sub(1);
  }
  ClientPresence(const ClientPresence&) = delete;
  ClientPresence& operator=(const ClientPresence&) = delete;

 private:
  AgentState& state_;
  std::uint64_t connection_;
  std::shared_ptr<ClientSlots> slots_;
};

}  // namespace

awaitable<void> serve_ipc_client(std::shared_ptr<PipeStream> pipe,
                                 std::shared_ptr<AgentState> state, std::uint64_t connection,
                                 UpdateJobs updates, FrameLimits limits,
                                 std::shared_ptr<ClientSlots> slots) {
  {
    const ClientPresence presence(*state, connection, slots);
    std::function<void()> frame_arrived;
    if (slots) {
      frame_arrived = [slots, connection, clock = limits.clock] {
        slots->frame_arrived(connection, clock->now());
      };
    }
    // Named: g++ 12 may destroy by-value arguments made inside a co_await expression twice.
    auto handling = handle_ipc_client(pipe, state, connection, std::move(updates),
                                      std::move(limits), std::move(frame_arrived));
    const Error failure = co_await std::move(handling);
    log::debug(kIpcTarget, "IPC client disconnected", {{"error", failure.text()}});
  }
  // The frame reader may still hold the pipe with a read in flight; closing ends that read. A
  // client that keeps its end open holds no instance of the pipe.
  pipe->disconnect();
}

awaitable<Result<void>> run_ipc_server(std::string pipe, std::shared_ptr<AgentState> state,
                                       UpdateJobs updates, IpcServerOptions options) {
  auto sddl = agent_pipe_sddl(machine_mode());
  if (!sddl) co_return fail(std::move(sddl.error()));
  // Lives as long as the server: every instance is created with it.
  auto descriptor = security_attributes_from_sddl(*sddl);
  if (!descriptor) co_return fail(std::move(descriptor.error()));

  const auto executor = co_await boost::asio::this_coro::executor;
  // The admitted clients, one connected and being decided, and the one waiting.
  const auto max_instances = static_cast<std::uint32_t>(options.bounds.max_clients + 2);
  auto listener = listen_pipe(
      executor, pipe, PipeSecurity{.descriptor = &*descriptor, .max_instances = max_instances});
  if (!listener) co_return fail(std::move(listener.error()));
  log::info(kIpcTarget, "IPC listening", {{"pipe", pipe}});

  async::Clock& clock = *options.clock;
  // One budget for the unfinished frames of all clients.
  const FrameLimits limits{.clock = &clock};
  const auto slots = std::make_shared<ClientSlots>(options.bounds);
  std::uint64_t connections = 0;
  std::uint64_t failures = 0;  // accepts failed in a row
  for (;;) {
    auto client = co_await (*listener)->accept();
    if (!client) {
      // Out of descriptors, say: the clients already connected go on; this one waits its turn.
      if (failures++ == 0) {
        log::warn(kIpcTarget, "IPC accept failed", {{"error", client.error().text()}});
      }
      co_await clock.sleep(kAcceptRetryPause);
      continue;
    }
    if (failures != 0) {
      log::info(kIpcTarget, "IPC accepting again", {{"failures", failures}});
      failures = 0;
    }
    const std::shared_ptr<PipeStream> stream(std::move(*client));
    // Clients whose account cannot be told share one count.
    auto user = stream->peer_user();
    const std::weak_ptr<PipeStream> weak = stream;
    const auto decision =
        slots->admit(connections + 1, user ? std::move(*user) : std::string(), clock.now(), [weak] {
          if (const auto other = weak.lock()) other->disconnect();
        });
    if (!decision.admitted) {
      log::debug(kIpcTarget, "IPC client refused", {{"reason", decision.refusal}});
      stream->disconnect();
      continue;
    }
    ++connections;
    if (decision.made_way) {
      log::debug(kIpcTarget, "IPC client made way",
                 {{"connection", *decision.made_way}, {"for", connections}});
    }
    boost::asio::co_spawn(executor,
                          serve_ipc_client(stream, state, connections, updates, limits, slots),
                          boost::asio::detached);
  }
}

}  // namespace crv::ipc
