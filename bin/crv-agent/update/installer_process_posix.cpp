// Linux stand-in for the Windows process start: the installer runs detached (a grandchild that
// init adopts, so nothing is left to reap), with every descriptor but 0-2 closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "crv-agent/update/installer_process.h"

namespace crv {

Result<void> start_installer(const std::filesystem::path& installer,
                             const std::filesystem::path& folder) {
  const std::string program = installer.string();
  const std::string dir = folder.string();
  // A download has no execute permission; Windows asks for none.
  if (::chmod(program.c_str(), 0700) != 0) return fail(Error::os("chmod", errno));
  // The grandchild reports a failed chdir or exec as its errno through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(Error::os("pipe2", errno));
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(Error::os("fork", e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
    }
    if (grandchild != 0) ::_exit(0);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != report[1]) ::close(fd);
    }
    int e = 0;
    if (::chdir(dir.c_str()) == 0) {
      char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--update"),
                            nullptr};
      ::execv(program.c_str(), argv);
    }
    e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof e) return fail(Error::os("execv", e));
  return {};
}

}  // namespace crv
