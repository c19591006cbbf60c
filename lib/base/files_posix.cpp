/*
 * POSIX file I/O for the data folder. read_file reads until end of file. write_file_atomically
 * writes a randomly named, dot-prefixed temporary beside the target, sets its mode, syncs and
 * closes it, then hands it to replace_file, whose rename swaps it in whole. Every failure after
 * the open unlinks the temporary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"

namespace crv {
namespace {
Error errno_error(const char* step) { return Error::os(std::string(step) + ": " + std::strerror(errno), errno); }
}  // namespace

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder is a success with no content, not an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(errno_error("open"));
  }
  std::string out;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is captured before close, which may change errno.
      const Error e = errno_error("read");
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_error("rename"));
  return {};
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   FileAccess access) {
  // The temporary sits in the same folder so the rename stays within one file system.
  const auto temp = path.parent_path() /
                    ("." + path.filename().string() + ".tmp-" +
                     to_hex(crypto::as_bytes(crypto::random_array<6>())));
  const mode_t mode = access == FileAccess::ReadableByAll ? 0644 : 0600;
  // O_EXCL makes the open fail rather than reuse an existing file of the same name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_error("open"));
  // The umask may have taken bits away; the mode is what this file is meant to have.
  if (::fchmod(fd, mode) != 0) {
    const Error e = errno_error("fchmod");
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(e);
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns zero counts as a failure, so the loop cannot spin forever.
    if (n <= 0) {
      const Error e = errno_error("write");
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename makes it visible under `path`.
  if (::fsync(fd) != 0) {
    const Error e = errno_error("fsync");
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(e);
  }
  if (::close(fd) != 0) {
    const Error e = errno_error("close");
    ::unlink(temp.c_str());
    return fail(e);
  }
  if (auto moved = replace_file(temp, path); !moved) {
    ::unlink(temp.c_str());
    return moved;
  }
  return {};
}

}  // namespace crv
