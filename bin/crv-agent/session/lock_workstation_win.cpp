#include "crv-agent/session/lock_workstation.h"

namespace crv {

void lock_workstation(boost::asio::thread_pool&) {}

}  // namespace crv
