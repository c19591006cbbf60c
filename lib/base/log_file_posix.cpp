#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log_file.h"

namespace crv::log {
namespace {

class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::string_view line) override {
    // O_APPEND makes each write land whole at the end, whichever thread calls.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log line that cannot be written is dropped
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<Sink>> open_shared_log_sink(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Error::os(std::strerror(errno), errno));
  return std::unique_ptr<Sink>(std::make_unique<FileSink>(fd));
}

}  // namespace crv::log
