#include "crv-agent/session/session_driver.h"

namespace crv {

boost::asio::awaitable<void> run_session_task(MediaSettings settings,
                                              std::shared_ptr<SessionHandle> session,
                                              std::uint64_t generation,
                                              async::Sender<SessionEnded> session_ends,
                                              const SessionServices& services,
                                              SessionLimits limits) {
  co_return;
}
boost::asio::awaitable<EndReason> run_session(SessionHandle& session, const MediaSettings& settings,
                                              const SessionServices& services,
                                              SessionLimits limits) {
  co_return EndReason::Internal;
}
boost::asio::awaitable<void> close_peer_connection(SessionHandle& session, async::Clock& clock,
                                                   std::chrono::seconds limit) {
  co_return;
}

}  // namespace crv
