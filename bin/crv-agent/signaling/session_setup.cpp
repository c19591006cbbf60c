// The agent's session machinery, shared by every signaling run of the process.
#include <memory>
#include <optional>
#include <utility>

#include "crv-agent/session/session_driver.h"
#include "crv-agent/session/session_services.h"
#include "crv-agent/signaling/signaling_run.h"

namespace crv {
namespace {

namespace asio = boost::asio;

// Used on the runtime's thread only.
struct AgentSessions {
  AgentSessions(async::Clock& c, asio::thread_pool& b) : clock(c), blocking(b) {}

  async::Clock& clock;
  asio::thread_pool& blocking;
  std::shared_ptr<webrtc::WebRtcStack> stack;
  std::optional<SessionServices> services;
};

// The task holds the shared state, so the stack and the services outlive the session even when
// the run that started it has gone.
asio::awaitable<void> agent_session_task(std::shared_ptr<AgentSessions> sessions,
                                         MediaSettings settings,
                                         std::shared_ptr<SessionHandle> session,
                                         std::uint64_t generation,
                                         async::Sender<SessionEnded> session_ends) {
  if (!sessions->services) {
    sessions->services.emplace(system_session_services(sessions->clock, sessions->blocking));
  }
  const SessionLimits limits;
  auto task = run_session_task(std::move(settings), std::move(session), generation,
                               std::move(session_ends), *sessions->services, limits);
  co_await std::move(task);
}

}  // namespace

SessionSetup agent_session_setup(async::Clock& clock, asio::thread_pool& blocking) {
  auto sessions = std::make_shared<AgentSessions>(clock, blocking);
  SessionSetup setup;
  setup.webrtc_stack =
      [sessions](asio::any_io_executor executor) -> Result<std::shared_ptr<webrtc::WebRtcStack>> {
    if (!sessions->stack) {
      auto made = webrtc::create_webrtc_stack(std::move(executor), sessions->clock);
      if (!made) return fail(std::move(made.error()));
      sessions->stack = std::move(*made);
    }
    return sessions->stack;
  };
  setup.session_task = [sessions](MediaSettings settings, std::shared_ptr<SessionHandle> session,
                                  std::uint64_t generation,
                                  async::Sender<SessionEnded> session_ends) {
    return agent_session_task(sessions, std::move(settings), std::move(session), generation,
                              std::move(session_ends));
  };
  return setup;
}

}  // namespace crv
