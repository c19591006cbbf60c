// Named pipes in byte mode: one instance per client plus the one that waits, overlapped I/O
// completed through the executor's completion port.
#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <cstdlib>
#include <optional>
#include <tuple>

#include "base/wide.h"
#include "base/win_error.h"
#include "ipc/pipe.h"
#include "ipc/process_user_win.h"

namespace crv::ipc {
namespace {

namespace asio = boost::asio;
using asio::windows::stream_handle;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr DWORD kBufferSize = 65'536;

Error asio_error(const std::string& step, const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_system_category()) {
    return hresult_error(step, hresult_from_win32(static_cast<DWORD>(ec.value())));
  }
  return Error(step + ": " + ec.message());
}

// The other end has closed its handle (or was disconnected from this instance).
bool is_closed_by_peer(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return true;
  return ec.category() == asio::error::get_system_category() &&
         (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED);
}

// Puts a pipe handle under the executor's completion port; closes it when that fails.
Result<stream_handle> register_handle(const asio::any_io_executor& executor, HANDLE handle) {
  stream_handle stream(executor);
  boost::system::error_code ec;
  stream.assign(handle, ec);
  if (ec) {
    CloseHandle(handle);
    return fail(asio_error("registering the pipe handle", ec));
  }
  return stream;
}

// What every instance of one listener is made with.
struct InstanceOptions {
  std::wstring name;
  // Every instance gets the same descriptor (owned by the caller, which keeps it alive).
  std::optional<SECURITY_ATTRIBUTES> attributes;
  DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
};

Result<stream_handle> create_instance(const asio::any_io_executor& executor,
                                      InstanceOptions& options, bool first) {
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE handle = CreateNamedPipeW(options.name.c_str(), open_mode, pipe_mode,
                                   options.max_instances, kBufferSize, kBufferSize, 0,
                                   options.attributes ? &*options.attributes : nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_error("CreateNamedPipeW"));
  return register_handle(executor, handle);
}

// Well-known SIDs for the privilege check.
struct WellKnownSid {
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = sizeof bytes;
    ok = CreateWellKnownSid(type, nullptr, bytes, &size) != FALSE;
  }
  PSID sid() { return bytes; }
  BYTE bytes[SECURITY_MAX_SID_SIZE]{};
  bool ok = false;
};

class WinPipeStream final : public PipeStream {
 public:
  WinPipeStream(stream_handle handle, bool server_side)
      : handle_(std::move(handle)), server_side_(server_side) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto [ec, n] =
          co_await handle_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
      if (!ec) co_return n;
      if (is_closed_by_peer(ec)) co_return std::size_t{0};
      if (ec == asio::error::interrupted) continue;
      co_return fail(asio_error("ReadFile", ec));
    }
  }

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    // No FlushFileBuffers: it would wait until the client has read everything.
    for (;;) {
      auto [ec, n] =
          co_await handle_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kAwait);
      if (!ec) co_return n;
      if (ec == asio::error::interrupted) continue;
      co_return fail(asio_error("WriteFile", ec));
    }
  }

  Result<bool> peer_is_privileged() override {
    if (!server_side_) return false;
    if (!ImpersonateNamedPipeClient(handle_.native_handle())) {
      return fail(last_error("ImpersonateNamedPipeClient"));
    }
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    const DWORD open_error = GetLastError();
    // A runtime thread that went on with the client's identity would act for the client.
    if (!RevertToSelf()) std::abort();
    if (!opened) return fail(hresult_error("OpenThreadToken", hresult_from_win32(open_error)));

    WellKnownSid administrators(WinBuiltinAdministratorsSid);
    WellKnownSid local_system(WinLocalSystemSid);
    Result<bool> privileged = false;
    for (WellKnownSid* group : {&administrators, &local_system}) {
      BOOL member = FALSE;
      if (!group->ok) {
        privileged = fail(last_error("CreateWellKnownSid"));
        break;
      }
      if (!CheckTokenMembership(token, group->sid(), &member)) {
        privileged = fail(last_error("CheckTokenMembership"));
        break;
      }
      if (member) {
        privileged = true;
        break;
      }
    }
    CloseHandle(token);
    return privileged;
  }

  Result<std::string> peer_user() override {
    if (!server_side_) return fail("a pipe's server is not identified here");
    auto pid = peer_process_id();
    if (!pid) return fail(std::move(pid.error()));
    // The process's own token: impersonation would need something read from the client first.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid);
    if (process == nullptr) return fail(last_error("OpenProcess"));
    auto sid = process_user_sid(process);
    CloseHandle(process);
    return sid;
  }

  Result<std::uint32_t> peer_session() override {
    if (!server_side_) return fail("a pipe's server has no session here");
    ULONG session = 0;
    if (!GetNamedPipeClientSessionId(handle_.native_handle(), &session)) {
      return fail(last_error("GetNamedPipeClientSessionId"));
    }
    return static_cast<std::uint32_t>(session);
  }

  Result<std::uint32_t> peer_process_id() override {
    ULONG pid = 0;
    if (server_side_) {
      if (!GetNamedPipeClientProcessId(handle_.native_handle(), &pid)) {
        return fail(last_error("GetNamedPipeClientProcessId"));
      }
    } else if (!GetNamedPipeServerProcessId(handle_.native_handle(), &pid)) {
      return fail(last_error("GetNamedPipeServerProcessId"));
    }
    return static_cast<std::uint32_t>(pid);
  }

  ~WinPipeStream() override { close(); }
  WinPipeStream(const WinPipeStream&) = delete;
  WinPipeStream& operator=(const WinPipeStream&) = delete;

  void close() override {
    // Cancelled first, so that this end's own pending reads and writes fail instead of seeing
    // the broken pipe that closing alone reports to them.
    boost::system::error_code ignored;
    handle_.cancel(ignored);
    handle_.close(ignored);
  }

  void disconnect() override {
    // An instance whose server end is closed lives on while its client keeps its handle.
    if (server_side_ && handle_.is_open()) {
      boost::system::error_code ignored;
      handle_.cancel(ignored);
      DisconnectNamedPipe(handle_.native_handle());
    }
    close();
  }

 private:
  stream_handle handle_;
  bool server_side_;
};

class WinPipeListener final : public PipeListener {
 public:
  WinPipeListener(stream_handle first, InstanceOptions options)
      : waiting_(std::move(first)), options_(std::move(options)) {}

  asio::awaitable<Result<std::unique_ptr<PipeStream>>> accept() override {
    if (!waiting_.is_open()) {
      // An earlier accept failed and took the waiting instance with it.
      auto again = create_instance(waiting_.get_executor(), options_, false);
      if (!again) co_return fail(std::move(again.error()));
      waiting_ = std::move(*again);
    }
    auto [ec, unused] = co_await connect_waiting();
    if (ec) {
      // The instance is in no known state: the next accept makes a new one.
      boost::system::error_code ignored;
      waiting_.close(ignored);
      co_return fail(asio_error("ConnectNamedPipe", ec));
    }
    auto next = create_instance(waiting_.get_executor(), options_, false);
    if (!next) {
      // Its client sees the pipe end; the next accept makes a new waiting instance.
      DisconnectNamedPipe(waiting_.native_handle());
      waiting_.close(ec);
      co_return fail(std::move(next.error()));
    }
    stream_handle connected = std::move(waiting_);
    waiting_ = std::move(*next);
    co_return std::make_unique<WinPipeStream>(std::move(connected), true);
  }

 private:
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> connect_waiting() {
    return asio::async_initiate<decltype(kAwait), void(boost::system::error_code, std::size_t)>(
        [this](auto handler) {
          asio::windows::overlapped_ptr operation(waiting_.get_executor(), std::move(handler));
          const BOOL ok = ConnectNamedPipe(waiting_.native_handle(), operation.get());
          const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
          if (ok || error == ERROR_IO_PENDING) {
            // The completion port reports the end.
            operation.release();
          } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            // The client came before the wait (ERROR_NO_DATA: and has already gone again, which
            // its handler's first read shows); either way this instance is taken.
            operation.complete(boost::system::error_code(), 0);
          } else {
            operation.complete(boost::system::error_code(static_cast<int>(error),
                                                         asio::error::get_system_category()),
                               0);
          }
        },
        kAwait);
  }

  stream_handle waiting_;
  InstanceOptions options_;
};

}  // namespace

Result<std::unique_ptr<PipeListener>> listen_pipe(const asio::any_io_executor& executor,
                                                  const std::string& name, PipeSecurity security) {
  InstanceOptions options{.name = widen(name)};
  if (security.descriptor != nullptr) {
    options.attributes =
        SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), security.descriptor->descriptor(), FALSE};
  }
  if (security.max_instances != 0) options.max_instances = security.max_instances;
  auto first = create_instance(executor, options, true);
  if (!first) return fail(std::move(first.error()).context("creating the pipe " + name));
  return std::make_unique<WinPipeListener>(std::move(*first), std::move(options));
}

Result<std::unique_ptr<PipeStream>> open_pipe(const asio::any_io_executor& executor,
                                              const std::string& name) {
  const std::wstring wide_name = widen(name);
  // Identification only: the server may learn who the client is but not act as the client.
  // Data only: GENERIC_WRITE would also ask for FILE_CREATE_PIPE_INSTANCE, which the machine pipe
  // does not give interactive users.
  HANDLE handle =
      CreateFileW(wide_name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(last_error("CreateFileW").context("opening the pipe " + name));
  }
  auto stream = register_handle(executor, handle);
  if (!stream) return fail(std::move(stream.error()).context("opening the pipe " + name));
  return std::make_unique<WinPipeStream>(std::move(*stream), false);
}

Result<std::uint32_t> this_process_session() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return fail(last_error("ProcessIdToSessionId"));
  }
  return static_cast<std::uint32_t>(session);
}

bool is_pipe_not_found(const Error& error) {
  const std::int64_t not_found = hresult_from_win32(ERROR_FILE_NOT_FOUND);
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->os_code() == not_found) return true;
  }
  return false;
}

}  // namespace crv::ipc
