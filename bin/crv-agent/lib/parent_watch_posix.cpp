// Linux stand-in for OpenProcess/WaitForSingleObject on the shell's process: a pidfd, which
// turns readable when the process ends (reaped or not).
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/process.h"
#include "crv-agent/lib/parent_watch.h"

namespace crv {

ParentWait wait_for_parent(std::uint32_t pid) {
  // 0 and values above INT_MAX name process groups, not one process.
  if (pid == 0 || pid > INT_MAX) return ParentWait::NotFound;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    // Kernels before 5.3: the shared helper polls instead.
    if (errno == ENOSYS) {
      return wait_for_process_exit(pid) ? ParentWait::Ended : ParentWait::NotFound;
    }
    return ParentWait::NotFound;
  }
  pollfd entry{static_cast<int>(fd), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&entry, 1, -1);
  } while (polled < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  return polled > 0 ? ParentWait::Ended : ParentWait::WaitFailed;
}

}  // namespace crv
