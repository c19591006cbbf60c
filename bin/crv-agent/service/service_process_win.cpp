// The service main on Windows: the control handler's registration, the status reports, and the
// agent launched into the console session with a copy of the service's own token.
#include <windows.h>
#include <wtsapi32.h>

#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "base/win_error.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/service/control_pipe.h"
#include "crv-agent/service/service_manager.h"
#include "crv-agent/service/service_process.h"

namespace crv {
namespace {

// Both null and INVALID_HANDLE_VALUE are treated as no handle, since Win32 calls report failure
// with either value.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

class WinAgentProcess final : public AgentProcess {
 public:
  WinAgentProcess(Handle process, DWORD pid) : process_(std::move(process)), pid_(pid) {}

  // A zero timeout only polls; a wait that fails counts as still running.
  bool has_exited() override { return WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  std::uint32_t exit_code() override {
    DWORD code = 0;
    // Returns 0 when the exit code cannot be read, so 0 is ambiguous.
    return GetExitCodeProcess(process_.get(), &code) ? code : 0;
  }
  [[nodiscard]] std::uint32_t pid() const override { return pid_; }
  // Waits up to 5 s, so the process is normally gone before a new agent is launched or the service
  // stops.
  void terminate() override {
    TerminateProcess(process_.get(), 0);
    WaitForSingleObject(process_.get(), 5'000);
  }

 private:
  Handle process_;
  DWORD pid_;
};

class WinSupervisionPlatform final : public SupervisionPlatform {
 public:
  std::optional<std::uint32_t> console_session() override {
    const DWORD session = WTSGetActiveConsoleSessionId();
    if (session == kNoConsoleSession) return std::nullopt;
    return session;
  }

  Result<std::unique_ptr<AgentProcess>> launch_agent_in_session(
      const std::filesystem::path& executable, std::uint32_t session) override {
    // The folder becomes the agent's working directory, so a bare file name is refused.
    if (!executable.has_parent_path()) return fail("agent path has no folder");
    const auto folder = executable.parent_path();
    // The quotes keep a path that contains spaces as a single argument.
    std::wstring command_line = L"\"" + executable.wstring() + L"\" --machine";

    HANDLE raw = nullptr;
    // The agent is started with a copy of the service's own token, so it runs under the service's
    // account. The rights requested cover duplicating the token and adjusting its session.
    if (!OpenProcessToken(GetCurrentProcess(),
                          TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          &raw)) {
      return fail(last_error("OpenProcessToken"));
    }
    Handle process_token(raw);
    HANDLE dup = nullptr;
    // CreateProcessAsUserW needs a primary token, so the copy is made as TokenPrimary.
    if (!DuplicateTokenEx(process_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                          TokenPrimary, &dup)) {
      return fail(last_error("DuplicateTokenEx"));
    }
    // The original token is closed as soon as the copy exists. On any early return, Handle closes
    // whatever is still open.
    process_token.reset();
    Handle token(dup);
    DWORD session_id = session;
    // Setting the session id on the copy makes the agent start in the given console session rather
    // than the service's own.
    if (!SetTokenInformation(token.get(), TokenSessionId, &session_id, sizeof session_id)) {
      return fail(last_error("SetTokenInformation"));
    }
    // lpDesktop takes a non-const string, which is why an array is used instead of a string
    // literal.
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop;
    PROCESS_INFORMATION info{};
    // CreateProcessAsUserW may write into the command line buffer, which is why the mutable
    // std::wstring data is passed.
    if (!CreateProcessAsUserW(token.get(), executable.c_str(), command_line.data(), nullptr,
                              nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                              nullptr, folder.c_str(), &startup, &info)) {
      return fail(last_error("CreateProcessAsUserW"));
    }
    // Only the process handle is kept, so the thread handle is closed at once.
    CloseHandle(info.hThread);
    return std::unique_ptr<AgentProcess>(
        std::make_unique<WinAgentProcess>(Handle(info.hProcess), info.dwProcessId));
  }
};

class QueueTime final : public SupervisionTime {
 public:
  explicit QueueTime(std::shared_ptr<ServiceEventQueue> queue) : queue_(std::move(queue)) {}
  // now uses the real clock, while waits end early on any queued event or on close.
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  ServiceEventQueue::Wait wait_until(std::chrono::steady_clock::time_point deadline) override {
    return queue_->wait_until(deadline);
  }

 private:
  std::shared_ptr<ServiceEventQueue> queue_;
};

DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  // The context is the pointer handed over at registration in run_service.
  return handle_service_control(control, event_type, *static_cast<ServiceControlContext*>(context));
}

SERVICE_STATUS status_record(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  // The wait hint is 10,000 ms; the checkpoint and exit codes stay zero.
  status.dwWaitHint = 10'000;
  return status;
}

}  // namespace

void run_service() {
  auto queue = std::make_shared<ServiceEventQueue>();
  // Never freed: the service manager may call the handler until the process ends, even after
  // the stopped status has gone out.
  auto* context = new ServiceControlContext(queue);
  const auto name = std::wstring(L"CorvaneService");
  SERVICE_STATUS_HANDLE status =
      RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, context);
  if (status == nullptr) {
    log::error(kServiceTarget, "service failed",
               {{"error", last_error("RegisterServiceCtrlHandlerExW").text()}});
    return;
  }
  // Preshutdown is left out of the accepted controls, which matches how the handler treats it.
  auto running = status_record(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                                    SERVICE_ACCEPT_SESSIONCHANGE);
  if (!SetServiceStatus(status, &running)) {
    log::error(kServiceTarget, "service failed",
               {{"error", last_error("SetServiceStatus").text()}});
    return;
  }
  log::info(kServiceTarget, "service running", {{"version", kAgentVersion}});
  // The control pipe runs detached for the rest of the process and reads supervised_agent_pid to
  // check its client.
  std::thread(run_control_pipe).detach();
  auto executable = current_executable_path();
  if (!executable) {
    log::error(kServiceTarget, "service failed", {{"error", executable.error().text()}});
    return;
  }
  WinSupervisionPlatform platform;
  QueueTime time(queue);
  // Blocks until a Stop, a shutdown or a closed queue; the handler fills that queue from its own
  // thread.
  run_supervision(platform, time, *executable);

  log::info(kServiceTarget, "service stopped");
  // No controls are accepted once stopped; a late control is still answered through the context,
  // which is never freed.
  auto stopped = status_record(SERVICE_STOPPED, 0);
  if (!SetServiceStatus(status, &stopped)) {
    log::error(kServiceTarget, "service failed",
               {{"error", last_error("SetServiceStatus").text()}});
  }
}

}  // namespace crv
