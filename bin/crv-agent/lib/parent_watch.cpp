#include "crv-agent/lib/parent_watch.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace crv {

void watch_parent_process(std::uint32_t pid) {
  switch (wait_for_parent(pid)) {
    case ParentWait::NotFound:
      log::warn("crv_agent::support", "parent process not found: exiting", {{"pid", pid}});
      break;
    case ParentWait::Ended:
      log::info("crv_agent::support", "Veltrin closed: exiting");
      break;
    case ParentWait::WaitFailed:
      break;
  }
  // Other threads are still running: leave without static destructors or exit handlers.
  std::_Exit(0);
}

Result<void> start_parent_watch(std::uint32_t pid) {
  try {
    std::thread(watch_parent_process, pid).detach();
  } catch (const std::system_error& e) {
    return fail(Error::os(std::string("starting the parent watch: ") + e.what(), e.code().value()));
  }
  return {};
}

}  // namespace crv
