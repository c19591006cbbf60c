// The pipe requests that do work of their own: device registration and credentials, the pause
// marker, the service's logs, updates and the identity proof. Each returns the reply body for the
// request; a failure is an `IpcError` with the failure's own text, never a thrown exception.
// Called from a connection's handler; short, blocking file operations run there directly, while
// the update check and installation run as a job on the update lane that the handler awaits. The
// pending registration seed and the data folder are shared by all connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/blocking.h"
#include "base/error.h"
#include "crv-agent/lib/agent_state.h"
#include "crv-agent/update/update_manifest.h"
#include "crv-proto/ipc_message.h"

namespace crv::ipc {

inline constexpr const char* kNoAccountRegistration =
    "Veltrin hosts cannot be registered to an account";
inline constexpr const char* kNoIdentity = "Only the Corvane service proves its identity";
inline constexpr const char* kLogsOnlyInService =
    "Logs are only kept by the Corvane service (development agents log to the console)";

inline constexpr std::uint32_t kDefaultLogTail = 16'384;
inline constexpr std::uint32_t kMaxLogTail = 65'536;

proto::IpcBody register_device(AgentState& state);
proto::IpcBody set_credentials(AgentState& state, const proto::SetCredentials& request);
proto::IpcBody clear_credentials(AgentState& state);
proto::IpcBody set_paused(AgentState& state, const proto::SetPaused& request);
proto::IpcBody get_logs(const proto::GetLogs& request);
proto::IpcBody prove_identity(const AgentState& state, const proto::ProveIdentity& request);

// What the update requests run, given the API base, and the lane they run on: the agent's own
// check and installation, which end early once the lane's stop token is requested; tests put in
// another key set or a job they hold back. The lane holds one job for all clients together, apart
// from the threads the agent's own work uses, and is destroyed (which stops and waits for its job)
// before the runtime that awaits the jobs. Without a lane or a job, an update request fails like a
// job that crashed.
struct UpdateJobs {
  async::Lane* lane = nullptr;
  std::function<Result<std::optional<Manifest>>(const std::string& api_base)> check;
  std::function<Result<Manifest>(const std::string& api_base)> install;
};
UpdateJobs agent_update_jobs(async::Lane& lane);

// The reply text of an update request that finds another one running.
inline constexpr const char* kUpdateBusy =
    "another update check or installation is running; try again once it has ended";

// CheckForUpdate: `UpdateInfo` (can_install is the machine flag) or "UPDATE_CHECK_FAILED".
// InstallUpdate: `UpdateInfo` of the started installer or "UPDATE_FAILED". Each waits for its
// job without blocking the runtime thread; while another job holds the lane it is refused at once
// with its code and kUpdateBusy.
boost::asio::awaitable<proto::IpcBody> check_for_update(UpdateJobs jobs,
                                                        proto::CheckForUpdate request);
boost::asio::awaitable<proto::IpcBody> install_update(UpdateJobs jobs,
                                                      proto::InstallUpdate request);

// The API base an update request works against: the requested URL when it starts with "https://"
// or "http://", else the stored credentials' apiUrl. A plain "http://" base must name a loopback
// host, so that an update is never fetched in clear from another machine.
Result<std::string> update_api_base(std::string_view requested);

}  // namespace crv::ipc
