// One pipe connection of the agent: reads the client's frames and answers each request with one
// reply carrying its id, and pushes the agent's state with id 0, once at the start and again after
// every change. Runs as one task on the agent's runtime; everything within a connection is
// sequential, so a reply or push is written whole before the next frame is read. An update request
// waits for its job on the update lane: that holds back this connection's pushes and requests
// until the reply is written, while other connections go on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "crv-agent/ipc/frame_io.h"
#include "crv-agent/ipc/ipc_services.h"
#include "crv-agent/lib/agent_state.h"
#include "crv-proto/ipc_message.h"
#include "ipc/pipe.h"
#include "ipc/protected_regions.h"

namespace crv::ipc {

// Runs the connection until it fails and returns that failure: it has no other way to end (a
// client that closes its end shows as "unexpected end of file"). Logs nothing. A body that no
// client sends is refused unread, and the frame's bytes (with their share of the frame budget)
// are let go once decoded, before the request is answered. `frame_arrived`, when given, is
// called for every complete frame.
boost::asio::awaitable<Error> handle_ipc_client(std::shared_ptr<PipeStream> pipe,
                                                std::shared_ptr<AgentState> state,
                                                std::uint64_t connection, UpdateJobs updates,
                                                FrameLimits limits,
                                                std::function<void()> frame_arrived = {});

// What answering a request may touch besides the agent state.
struct RequestContext {
  AgentState& state;
  std::uint64_t connection;
  ProtectedRegions regions;
  bool machine = false;
  // Asked only on the machine-wide pipe, for privileged requests and for those that answer for
  // the console.
  std::function<bool()> peer_privileged;
  // Whether the client runs in the agent's own interactive session (asked as peer_privileged).
  std::function<bool()> peer_in_agent_session;
  // The client's process id, 0 when the system does not tell; asked when it reports regions.
  std::function<std::uint32_t()> peer_process;
  UpdateJobs updates;
};

// The reply body for one request body (an `IpcError` for anything the agent does not serve).
// Completes at once except for the update requests, which wait for their job.
boost::asio::awaitable<proto::IpcBody> answer_request(RequestContext& context,
                                                      proto::IpcBody request);

// The rectangles of a SetProtectedRegions that are kept: width and height within 1..32768, the
// first eight of them, in order.
RegionList kept_protected_regions(const std::vector<proto::ScreenRect>& regions);

// The support-and-session push: SupportState (only with a support code), ApprovalRequest (empty
// when none is pending) and ActiveSessions, in that order.
std::vector<proto::IpcBody> session_push_bodies(const SessionState& state);

}  // namespace crv::ipc
