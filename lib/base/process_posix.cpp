// Linux counterparts of the process calls: getpid, /proc/self/exe, and a wait on a process that
// is not our child through a pidfd (poll), or by polling kill(pid, 0) every 100 ms on kernels
// without pidfd_open. argv is taken as UTF-8 as it is.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"

namespace crv {
namespace {

Error errno_error(const std::string& step, int error) {
  return Error::os(step + ": " + std::strerror(error), error);
}

Result<void> no_such_process(std::uint32_t pid) {
  return fail(errno_error("no process " + std::to_string(pid), ESRCH));
}

// A zombie has ended although kill() still finds it.
bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold blanks.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

}  // namespace

// The fallback wait; separate so that it can be tested on kernels with pidfds.
Result<void> wait_for_process_exit_by_polling(std::uint32_t pid) {
  // 0 and values above INT_MAX would address process groups or every process in kill().
  if (pid == 0 || pid > INT_MAX) return no_such_process(pid);
  const auto id = static_cast<pid_t>(pid);
  if (::kill(id, 0) != 0 && errno == ESRCH) return no_such_process(pid);
  for (;;) {
    // EPERM: the process exists but belongs to someone else.
    if ((::kill(id, 0) != 0 && errno == ESRCH) || is_zombie(id)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Result<ProcessUsage> current_process_usage() {
  // Each listing holds one descriptor of its own while it is read: counted out again.
  auto entries = [](const char* folder) -> Result<std::size_t> {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    if (ec) return fail(Error::os(std::string("listing ") + folder + ": " + ec.message(), ec.value()));
    return n;
  };
  auto handles = entries("/proc/self/fd");
  if (!handles) return fail(handles.error());
  auto threads = entries("/proc/self/task");
  if (!threads) return fail(threads.error());
  return ProcessUsage{.handles = *handles - 1, .threads = *threads};
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os("readlink /proc/self/exe: " + ec.message(), ec.value()));
  return path;
}

Result<void> wait_for_process_exit(std::uint32_t pid) {
  if (pid == 0 || pid > INT_MAX) return no_such_process(pid);
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    if (errno == ENOSYS) return wait_for_process_exit_by_polling(pid);
    if (errno == ESRCH) return no_such_process(pid);
    return fail(errno_error("pidfd_open", errno));
  }
  // The pidfd turns readable when the process ends, reaped or not.
  pollfd entry{static_cast<int>(fd), POLLIN, 0};
  int polled;
  do {
    polled = ::poll(&entry, 1, -1);
  } while (polled < 0 && errno == EINTR);
  const int error = errno;
  ::close(static_cast<int>(fd));
  if (polled < 0) return fail(errno_error("poll", error));
  return {};
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace crv
