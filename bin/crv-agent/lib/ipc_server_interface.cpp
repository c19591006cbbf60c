#include "crv-agent/lib/ipc_server_interface.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"

namespace crv {

boost::asio::awaitable<Result<void>> run_ipc_server_unavailable(
    std::string pipe, std::shared_ptr<AgentState> /*state*/) {
  log::warn("crv_agent", "pipe server is not available in this build", {{"pipe", pipe}});
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
  co_return Result<void>();
}

}  // namespace crv
