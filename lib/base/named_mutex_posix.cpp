// Stand-in for a named mutex (CreateMutexW) on Linux: a Unix socket bound in the abstract
// namespace under "crv-mutex:" and the name, so it never meets a pipe name. The kernel frees
// the name when the socket closes, including when the process dies. The "Local\" and "Global\"
// prefixes carry no session meaning here: the namespace is the network namespace.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/named_mutex.h"

namespace crv {

struct NamedMutex::Impl {
  explicit Impl(int s) : fd(s) {}
  ~Impl() { ::close(fd); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  int fd;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

Result<std::optional<NamedMutex>> NamedMutex::create(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string abstract = std::string("crv-mutex:") + std::string(name);
  // The leading NUL of the abstract namespace takes one byte of sun_path.
  if (abstract.size() + 1 > sizeof(address.sun_path)) return fail("mutex name is too long");
  std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::os(std::string("socket: ") + std::strerror(errno), errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) return std::optional<NamedMutex>();
    return fail(Error::os(std::string("bind: ") + std::strerror(error), error));
  }
  return std::optional<NamedMutex>(NamedMutex(std::make_unique<Impl>(fd)));
}

}  // namespace crv
