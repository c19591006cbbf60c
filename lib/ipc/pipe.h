// The local pipe between the agent and its clients: a byte stream per connection, a listener
// that keeps exactly one instance waiting for the next client, and the client's open call.
//
// Windows: named pipes in byte mode with overlapped I/O registered with the Asio executor
// (pipe_win.cpp). Linux stand-in: Unix domain stream sockets in the abstract namespace under the
// same names (pipe_posix.cpp); a second first instance of a served name fails as on Windows, and
// the security descriptor's intent is enforced from the peer's credentials.
//
// Threads: a stream, listener or open call belongs to the executor it was made on. One read and
// one write may be outstanding on a stream at the same time (the handlers read and write
// concurrently); destroying a stream or listener closes its handle and cancels what is pending.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/sddl.h"

namespace crv::ipc {

// One connected pipe instance (server side) or handle (client side).
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  PipeStream() = default;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // Reads up to buffer.size() bytes. 0 means the other end closed the pipe; an interrupted
  // read is repeated inside; other failures are returned as the system's error.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes some of the bytes (at least one unless the pipe failed). Never flushes: a client
  // that does not read must not hold a runtime thread.
  virtual boost::asio::awaitable<Result<std::size_t>> write_some(
      std::span<const std::uint8_t> bytes) = 0;

  // Server side: whether the connected client runs as an administrator or SYSTEM (Windows:
  // the client's token, taken by impersonation at identification level, which the system
  // allows only once something has been read from the client; Linux: uid 0).
  // Client side: not meaningful (false).
  [[nodiscard]] virtual Result<bool> peer_is_privileged() = 0;
  // Client side: the process id of the pipe's server (GetNamedPipeServerProcessId; Linux: the
  // peer's credentials). Server side: the client's process id where the system reports one.
  [[nodiscard]] virtual Result<std::uint32_t> peer_process_id() = 0;
  // Server side: the account the client runs as, as a text that is equal for the same account
  // (Windows: the user SID of the client process's token, "S-1-5-..."; Linux: "uid " and the
  // peer's user id). Needs nothing read from the client. Client side: not meaningful.
  [[nodiscard]] virtual Result<std::string> peer_user() = 0;
  // Server side: the interactive session the client runs in, to compare with
  // this_process_session() (Windows: GetNamedPipeClientSessionId; Linux: the audit login
  // session of the client's process). Client side: not meaningful.
  [[nodiscard]] virtual Result<std::uint32_t> peer_session() = 0;

  // Closes the handle; pending operations end with an error. What this end wrote before stays
  // readable by the other end.
  virtual void close() = 0;
  // Server side: closes as close() does and cuts the client loose at once, unread bytes
  // included, so that the instance is gone even while the client keeps its handle (Windows: it
  // then no longer counts against the instance limit). Client side: the same as close().
  virtual void disconnect() = 0;
};

// Who may open the instances of a listener, and how many instances there may be.
struct PipeSecurity {
  // Windows: the descriptor given to every instance (null: the system's default for this
  // process's pipes). Linux: null means the server's own user only (and root); a descriptor
  // that lets users read and write admits every local user.
  const SecurityDescriptor* descriptor = nullptr;
  // Windows: the most instances of the name at once, the waiting one included (1 to 254; 0: no
  // limit). A client that comes when they are all taken finds the pipe busy. Linux: not limited.
  std::uint32_t max_instances = 0;
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  PipeListener() = default;
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for a client on the waiting instance (a client that connected before the wait counts
  // at once, even one that has already closed again: its stream reads 0), then creates the next
  // instance and returns the connected one. A failure to create the next instance closes the
  // connected one and is returned. Any failure leaves the listener usable: the next accept first
  // makes a waiting instance again if there is none. One accept at a time.
  virtual boost::asio::awaitable<Result<std::unique_ptr<PipeStream>>> accept() = 0;
};

// Creates the first instance of `name` ("\\.\pipe\..."), with the first-instance flag: fails
// when another process already serves the name. `security.descriptor` must outlive the listener.
Result<std::unique_ptr<PipeListener>> listen_pipe(const boost::asio::any_io_executor& executor,
                                                  const std::string& name, PipeSecurity security);

// Opens the client end of `name` for reading and writing data (Windows: GENERIC_READ |
// FILE_WRITE_DATA, OPEN_EXISTING, overlapped, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION).
// Does not wait for a busy pipe.
Result<std::unique_ptr<PipeStream>> open_pipe(const boost::asio::any_io_executor& executor,
                                              const std::string& name);

// The interactive session of this process, in the terms of PipeStream::peer_session()
// (Windows: ProcessIdToSessionId of this process; Linux: its audit login session, a failure when
// it has none).
Result<std::uint32_t> this_process_session();

// Whether an open_pipe failure means that nobody serves the name (ERROR_FILE_NOT_FOUND on
// Windows; no listener bound on Linux).
bool is_pipe_not_found(const Error& error);

}  // namespace crv::ipc
