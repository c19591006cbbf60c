#include "crv-veltrin/agent_requests.h"

#include <utility>

#include "agent-client/agent_request.h"
#include "base/log.h"

namespace crv::veltrin {

boost::asio::awaitable<void> send_agent_request(std::shared_ptr<AgentClient> client,
                                                proto::IpcBody body) {
  // Kept apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto asking = agent_request(std::move(client), std::move(body));
  const auto result = co_await std::move(asking);
  if (!result) log::debug(kLogTarget, "agent request failed", {{"code", result.error().code}});
}

}  // namespace crv::veltrin
