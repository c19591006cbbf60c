// The agent's pipe server: serves one pipe name, gives every client its own task, and keeps the
// count of connected clients that session admission reads. Started once by the run loop as a task
// on the agent's runtime; client tasks outlive it. It keeps to the bounds of ClientSlots: a client
// past them is closed at once, or another one makes way for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/error.h"
#include "crv-agent/ipc/client_slots.h"
#include "crv-agent/ipc/frame_io.h"
#include "crv-agent/ipc/ipc_services.h"
#include "crv-agent/lib/agent_state.h"
#include "ipc/pipe.h"

namespace crv::ipc {

// Long enough that a failure that lasts (no descriptor left) costs nothing, short enough that a
// client is taken soon after it clears.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{500};

struct IpcServerOptions {
  async::Clock* clock = &async::real_clock();
  ClientBounds bounds;
};

// Serves `pipe` until the first instance cannot be made (a failure it returns; it never returns
// success). Logs INFO "IPC listening" once the first instance exists. A failure to take a client
// is logged (WARN "IPC accept failed", once until a client is taken again) and tried again after
// kAcceptRetryPause; the clients already connected go on being served.
boost::asio::awaitable<Result<void>> run_ipc_server(std::string pipe,
                                                    std::shared_ptr<AgentState> state,
                                                    UpdateJobs updates,
                                                    IpcServerOptions options = {});

// One client: counted as connected from just before its handler starts until its protected
// rectangles are gone and its slot is free; logs DEBUG "IPC client disconnected" with the
// handler's failure.
boost::asio::awaitable<void> serve_ipc_client(std::shared_ptr<PipeStream> pipe,
                                              std::shared_ptr<AgentState> state,
                                              std::uint64_t connection, UpdateJobs updates,
                                              FrameLimits limits,
                                              std::shared_ptr<ClientSlots> slots = nullptr);

}  // namespace crv::ipc
