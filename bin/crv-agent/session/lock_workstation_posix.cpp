// Stands in for the Windows workstation lock on Linux development hosts: there is no one screen
// locker to ask, so the request is only noted in the log and nothing on the desktop changes.
#include "crv-agent/session/lock_workstation.h"

#include "base/log.h"

namespace crv {

void lock_workstation(boost::asio::thread_pool&) {
  log::info("crv_agent::session", "locking the workstation is not available on this system");
}

}  // namespace crv
