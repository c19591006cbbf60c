#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "crv-agent/lib/console_prompt.h"

namespace crv {
namespace {

Error errno_error(const char* step) {
  const int error = errno;
  return Error::os(std::string(step) + ": " + std::strerror(error), error);
}

// Reads byte by byte so that nothing after the line end is taken from standard input.
Result<std::string> read_raw_line() {
  std::string line;
  while (true) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("reading standard input"));
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return line;
}

class StandardConsole final : public Console {
 public:
  bool input_is_console() override { return ::isatty(STDIN_FILENO) == 1; }

  Result<void> write(std::string_view text) override {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
      return fail(errno_error("writing standard output"));
    }
    return {};
  }

  Result<std::string> read_line(bool echo) override {
    termios saved{};
    if (echo || !input_is_console() || ::tcgetattr(STDIN_FILENO, &saved) != 0) {
      return read_raw_line();
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      return fail(errno_error("turning off the terminal's echo"));
    }
    auto line = read_raw_line();
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The line end that was typed was not shown either.
    if (auto written = write("\n"); !written) return fail(written.error());
    return line;
  }
};

}  // namespace

std::unique_ptr<Console> standard_console() { return std::make_unique<StandardConsole>(); }

}  // namespace crv
