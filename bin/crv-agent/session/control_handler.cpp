#include "crv-agent/session/session_tasks.h"

namespace crv {

boost::asio::awaitable<void> run_control_handler(ControlHandlerInputs inputs) { co_return; }

}  // namespace crv
