#include "crv-agent/session/session_tasks.h"

namespace crv {

boost::asio::awaitable<void> run_cursor_forwarder(CursorForwarderInputs inputs) { co_return; }

}  // namespace crv
