#include "crv-agent/session/session_tasks.h"

namespace crv {

std::uint32_t bitrate_floor_kbps(std::uint32_t configured_kbps) { return configured_kbps; }
boost::asio::awaitable<void> run_bitrate_controller(BitrateControllerInputs inputs) { co_return; }

}  // namespace crv
