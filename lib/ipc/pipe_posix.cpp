// Stand-in for named pipes on Linux: Unix stream sockets in the abstract namespace, bound under
// the pipe name's bytes, so the same names work on both systems and the kernel frees a name
// when its server goes away. Binding a served name fails as the first-instance flag does on
// Windows. The abstract namespace has no file permissions, so the security descriptor's intent
// is enforced here from the peer's credentials (SO_PEERCRED): without a descriptor, or with one
// that gives ordinary users no access, only the server's own user and root are admitted; a
// descriptor that lets users read admits every local user. A refused client sees its connection
// closed at once. It does not limit the number of instances, has no remote clients to reject,
// and its "administrator" is root. A client's user is its user id; its interactive session is
// the kernel's audit login session of its process (/proc/<pid>/sessionid, set once at login and
// inherited), read through the pid the socket reports, so a client that has already exited may
// be mistaken for whatever process took its pid.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>

#include "ipc/pipe.h"

namespace crv::ipc {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Same value as Windows' ERROR_FILE_NOT_FOUND, so that callers test one code on both systems.
constexpr int kNotFound = 2;

Error errno_error(const std::string& step, int error) {
  return Error::os(step + ": " + std::strerror(error), error);
}

Error asio_error(const std::string& step, const boost::system::error_code& ec) {
  return Error::os(step + ": " + ec.message(), ec.value());
}

// A closed peer shows as end of file, or as a reset when it went with bytes still unread.
bool is_closed_by_peer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

Result<Address> abstract_address(const std::string& name) {
  Address a;
  a.address.sun_family = AF_UNIX;
  // The leading NUL of the abstract namespace takes one byte of sun_path.
  if (name.size() + 1 > sizeof(a.address.sun_path)) {
    return fail("pipe name is too long: \"" + name + "\"");
  }
  std::memcpy(a.address.sun_path + 1, name.data(), name.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

Result<ucred> peer_credentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(errno_error("getsockopt SO_PEERCRED", errno));
  }
  return credentials;
}

// The audit login session of `process` ("self" or a pid); a failure outside any login session.
Result<std::uint32_t> audit_session(const std::string& process) {
  std::ifstream file("/proc/" + process + "/sessionid");
  unsigned long long id = 0;
  if (!(file >> id)) return fail("no audit session for process " + process);
  // The kernel's value for a process that no login has marked.
  constexpr unsigned long long kUnset = 4'294'967'295;
  if (id >= kUnset) return fail("process " + process + " is in no login session");
  return static_cast<std::uint32_t>(id);
}

class PosixPipeStream final : public PipeStream {
 public:
  PosixPipeStream(stream_protocol::socket socket, bool server_side, ucred peer)
      : socket_(std::move(socket)), server_side_(server_side), peer_(peer) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto [ec, n] =
          co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
      if (!ec) co_return n;
      if (is_closed_by_peer(ec)) co_return std::size_t{0};
      if (ec == asio::error::interrupted) continue;
      co_return fail(asio_error("reading the pipe", ec));
    }
  }

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      auto [ec, n] =
          co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kAwait);
      if (!ec) co_return n;
      if (ec == asio::error::interrupted) continue;
      co_return fail(asio_error("writing the pipe", ec));
    }
  }

  Result<bool> peer_is_privileged() override { return server_side_ && peer_.uid == 0; }

  Result<std::uint32_t> peer_process_id() override { return static_cast<std::uint32_t>(peer_.pid); }

  Result<std::string> peer_user() override { return "uid " + std::to_string(peer_.uid); }

  Result<std::uint32_t> peer_session() override {
    if (!server_side_) return fail("a pipe's server has no session here");
    return audit_session(std::to_string(peer_.pid));
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // A socket has no instance to keep.
  void disconnect() override { close(); }

 private:
  stream_protocol::socket socket_;
  bool server_side_;
  ucred peer_;
};

class PosixPipeListener final : public PipeListener {
 public:
  PosixPipeListener(stream_protocol::acceptor acceptor, bool admit_all_users)
      : acceptor_(std::move(acceptor)), admit_all_users_(admit_all_users) {}

  asio::awaitable<Result<std::unique_ptr<PipeStream>>> accept() override {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      if (ec) co_return fail(asio_error("accepting a pipe client", ec));
      auto peer = peer_credentials(socket.native_handle());
      if (!peer) co_return fail(std::move(peer.error()));
      if (!admitted(peer->uid)) {
        // Refused: the client sees its connection end; the next one is waited for.
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      co_return std::make_unique<PosixPipeStream>(std::move(socket), true, *peer);
    }
  }

 private:
  [[nodiscard]] bool admitted(uid_t uid) const {
    return admit_all_users_ || uid == 0 || uid == ::geteuid();
  }

  stream_protocol::acceptor acceptor_;
  bool admit_all_users_;
};

}  // namespace

Result<std::unique_ptr<PipeListener>> listen_pipe(const asio::any_io_executor& executor,
                                                  const std::string& name, PipeSecurity security) {
  auto address = abstract_address(name);
  if (!address) return fail(std::move(address.error()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error("socket", errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_error("bind", error).context("creating the pipe " + name));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(errno_error("listen", error).context("creating the pipe " + name));
  }
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(asio_error("registering the pipe", ec).context("creating the pipe " + name));
  }
  // Users may read and write when the descriptor grants group and others access.
  const bool admit_all_users =
      security.descriptor != nullptr && (security.descriptor->posix_mode() & 0077) != 0;
  return std::make_unique<PosixPipeListener>(std::move(acceptor), admit_all_users);
}

Result<std::unique_ptr<PipeStream>> open_pipe(const asio::any_io_executor& executor,
                                              const std::string& name) {
  auto address = abstract_address(name);
  if (!address) return fail(std::move(address.error()));
  // Non-blocking, so that a full backlog fails at once like a busy pipe instead of waiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_error("socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
    const int error = errno;
    ::close(fd);
    // Nobody has the name bound (or it is bound but not listening): no such pipe.
    if (error == ECONNREFUSED) {
      return fail(Error::os("connect: no pipe is served under this name", kNotFound)
                      .context("opening the pipe " + name));
    }
    return fail(errno_error("connect", error).context("opening the pipe " + name));
  }
  auto peer = peer_credentials(fd);
  if (!peer) {
    ::close(fd);
    return fail(std::move(peer.error()).context("opening the pipe " + name));
  }
  stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(asio_error("registering the pipe", ec).context("opening the pipe " + name));
  }
  return std::make_unique<PosixPipeStream>(std::move(socket), false, *peer);
}

Result<std::uint32_t> this_process_session() { return audit_session("self"); }

bool is_pipe_not_found(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->os_code() == kNotFound) return true;
  }
  return false;
}

}  // namespace crv::ipc
