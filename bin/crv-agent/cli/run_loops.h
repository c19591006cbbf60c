// What the two run loops (support mode, device mode) take from outside: time, Ctrl+C, the
// signaling run, the pipe server and the support-host registration. Tests hand in a fake clock
// and scripted fakes; `agent_loop_services` wires the real ones.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/async/ctrl_c.h"
#include "base/error.h"
#include "crv-agent/lib/ipc_server_interface.h"
#include "crv-agent/signaling/signaling_run_interface.h"
#include "crv-agent/api/support_registration.h"

namespace crv {

// Registers this support host with the API base; awaited, never raced with Ctrl+C. An
// exception (the blocking task failed) ends the agent.
using RegisterSupportHostFn =
    std::function<boost::asio::awaitable<Result<RegisteredSupportHost>>(std::string api_base)>;

struct LoopServices {
  async::Clock& clock;
  const async::CtrlC& ctrl_c;
  RunSignalingFn run_signaling;
  RunIpcServerFn run_ipc_server;
  RegisterSupportHostFn register_support_host;  // support mode only
};

// The services of a real agent. Blocking calls (also those of sessions) run on `blocking_pool`,
// the pipe's update requests on `update_lane`; `clock` and both of those must outlive every task
// of the agent.
LoopServices agent_loop_services(async::Clock& clock, const async::CtrlC& ctrl_c,
                                 boost::asio::thread_pool& blocking_pool, async::Lane& update_lane);

inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};
inline constexpr std::chrono::seconds kOutdatedRetryDelay{3600};

// The delay after a wait: doubled, capped at 30 s (the hour after Outdated also becomes 30 s).
async::Clock::Duration next_retry_delay(async::Clock::Duration delay);

// Runs one signaling connection until it ends or Ctrl+C comes (which of the two is looked at
// first is drawn at random). nullopt for Ctrl+C: the run has then been cancelled and has ended.
boost::asio::awaitable<std::optional<Result<SignalingOutcome>>> signaling_unless_ctrl_c(
    boost::asio::awaitable<Result<SignalingOutcome>> run, const async::CtrlC& ctrl_c,
    std::minstd_rand& rng);

inline constexpr const char* kIpcServerStopped = "IPC server stopped";

}  // namespace crv
