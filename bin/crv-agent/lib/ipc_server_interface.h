// What the run loops need of the local pipe server: a task started once with the pipe name and
// the shared AgentState. It ends only when a pipe instance cannot be created, with that error;
// the loops never await or cancel it and only ask whether it has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "crv-agent/lib/agent_state.h"

namespace crv {

using RunIpcServerFn = std::function<boost::asio::awaitable<Result<void>>(
    std::string pipe, std::shared_ptr<AgentState> state)>;

}  // namespace crv
