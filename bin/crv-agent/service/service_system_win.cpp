// The service verbs' facilities on Windows: the service control manager, HKLM DWORD values, the
// folder check for the service's program, and the service dispatcher.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <iostream>
#include <thread>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/process.h"
#include "base/wide.h"
#include "base/win_error.h"
#include "crv-agent/service/service_manager.h"
#include "crv-agent/service/service_process.h"

namespace crv {
namespace {

// Deleter for the service-manager handles: each ScHandle closes its handle when the owning
// connection or service handle is destroyed.
struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// Registry calls return their status instead of setting the thread's last error, so the status is
// converted to an HRESULT here.
Error status_error(std::string call, LSTATUS status) {
  return Error::os(std::move(call), hresult_from_win32(static_cast<DWORD>(status)));
}

class WinServiceHandle final : public ServiceHandle {
 public:
  explicit WinServiceHandle(ScHandle h) : h_(std::move(h)) {}

  Result<void> change_config(const ServiceConfig& config) override {
    const auto command = widen(config.command_line);
    const auto display = widen(config.display_name);
    // Empty group and dependency lists clear them; a null account and password leave them.
    if (!ChangeServiceConfigW(h_.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, command.c_str(), L"", nullptr, L"\0", nullptr,
                              nullptr, display.c_str())) {
      return fail(last_error("ChangeServiceConfigW"));
    }
    return {};
  }
  Result<void> set_description(const std::string& text) override {
    auto wide = widen(text);
    // The description struct points into wide, which stays alive until the call returns.
    SERVICE_DESCRIPTIONW description{wide.data()};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
      return fail(last_error("ChangeServiceConfig2W"));
    }
    return {};
  }
  Result<void> set_failure_actions(const FailureActions& actions) override {
    // Each delay becomes one restart action, in order; list must outlive the call, since
    // lpsaActions points into its storage.
    std::vector<SC_ACTION> list;
    for (auto delay : actions.restart_delays_ms) list.push_back({SC_ACTION_RESTART, delay});
    SERVICE_FAILURE_ACTIONSW config{};
    config.dwResetPeriod = actions.reset_period_s;
    config.cActions = static_cast<DWORD>(list.size());
    config.lpsaActions = list.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &config)) {
      return fail(last_error("ChangeServiceConfig2W"));
    }
    return {};
  }
  Result<void> set_failure_actions_on_non_crash(bool on) override {
    // This flag makes the failure actions also apply when the service stops with an error rather
    // than only when it crashes.
    SERVICE_FAILURE_ACTIONS_FLAG flag{on ? TRUE : FALSE};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return fail(last_error("ChangeServiceConfig2W"));
    }
    return {};
  }
  Result<std::uint32_t> query_state() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The buffer holds exactly one SERVICE_STATUS_PROCESS, which is all that
    // SC_STATUS_PROCESS_INFO returns.
    if (!QueryServiceStatusEx(h_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return fail(last_error("QueryServiceStatusEx"));
    }
    return status.dwCurrentState;
  }
  Result<void> control_stop() override {
    SERVICE_STATUS status{};
    // A failed stop control is returned as an error; stop_service_and_wait ignores it and polls
    // the state anyway.
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &status)) {
      return fail(last_error("ControlService"));
    }
    return {};
  }
  Result<void> start() override {
    // Starts the service with no arguments; start only requests the start and does not wait for
    // the running state.
    if (!StartServiceW(h_.get(), 0, nullptr)) return fail(last_error("StartServiceW"));
    return {};
  }
  Result<void> remove() override {
    if (!DeleteService(h_.get())) return fail(last_error("DeleteService"));
    return {};
  }

 private:
  ScHandle h_;
};

class WinConnection final : public ServiceManagerConnection {
 public:
  explicit WinConnection(ScHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<ServiceHandle>> open_service(std::uint32_t access) override {
    const auto name = widen(kServiceName);
    // The handle gets only the access bits the verb asked for; a call needing other rights fails
    // later with access denied.
    ScHandle service(OpenServiceW(h_.get(), name.c_str(), access));
    if (!service) return fail(last_error("OpenServiceW"));
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinServiceHandle>(std::move(service)));
  }
  Result<std::unique_ptr<ServiceHandle>> create_service(const ServiceConfig& config,
                                                        std::uint32_t access) override {
    const auto name = widen(kServiceName);
    const auto display = widen(config.display_name);
    const auto command = widen(config.command_line);
    // Registers the service to start automatically as its own process; the null account and
    // password make it run as LocalSystem, which is why install checks the program's folder first.
    ScHandle service(CreateServiceW(h_.get(), name.c_str(), display.c_str(), access,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                    SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
    if (!service) return fail(last_error("CreateServiceW"));
    return std::unique_ptr<ServiceHandle>(std::make_unique<WinServiceHandle>(std::move(service)));
  }

 private:
  ScHandle h_;
};

class WinServiceManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) override {
    // Null machine and database names open the local machine's active service database.
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) return fail(last_error("OpenSCManagerW"));
    return std::unique_ptr<ServiceManagerConnection>(
        std::make_unique<WinConnection>(std::move(manager)));
  }
};

struct KeyCloser {
  void operator()(HKEY k) const { RegCloseKey(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Opens the key under HKLM, creating it and any missing parents when absent, with read and write
// access.
Result<Key> create_key(const std::string& path) {
  HKEY key = nullptr;
  const auto wide = widen(path);
  const LSTATUS status =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return fail(status_error("RegCreateKeyExW", status).context("opening a registry key"));
  }
  return Key(key);
}

class WinRegistry final : public MachineRegistry {
 public:
  Result<std::uint32_t> read_dword(const std::string& key, const std::string& name) override {
    DWORD value = 0;
    DWORD size = sizeof value;
    // RRF_RT_REG_DWORD makes a value of another type fail instead of being read as a DWORD.
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, widen(key).c_str(), widen(name).c_str(),
                                        RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) return fail(status_error("RegGetValueW", status));
    return value;
  }
  // The value is written through create_key, so a missing policy or product key is created first.
  Result<void> set_dword_one(const std::string& key, const std::string& name) override {
    auto opened = create_key(key);
    if (!opened) return fail(opened.error());
    const DWORD one = 1;
    const LSTATUS status = RegSetValueExW(opened->get(), widen(name).c_str(), 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&one), sizeof one);
    if (status != ERROR_SUCCESS) {
      return fail(status_error("RegSetValueExW", status).context("writing a registry value"));
    }
    return {};
  }
  void delete_value(const std::string& key, const std::string& name) override {
    if (auto opened = create_key(key)) RegDeleteValueW(opened->get(), widen(name).c_str());
  }
  void delete_key(const std::string& key) override {
    // Errors are ignored; RegDeleteKeyW does not delete a key that still has subkeys.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, widen(key).c_str());
  }
};

class SystemWaitClock final : public WaitClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Accounts that may hold write access to the service's program folder: SYSTEM, the
// Administrators and TrustedInstaller. An ACE only inherited by children does not count here.
bool is_trusted_writer(PSID sid) {
  // Three well-known SID types; the SID string compared below is checked separately, since it is
  // not one of these types.
  static const WELL_KNOWN_SID_TYPE kTrusted[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                                 WinCreatorOwnerSid};
  for (auto type : kTrusted) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  LPWSTR text = nullptr;
  bool trusted = false;
  // The SID is compared by its string form; a failed conversion leaves trusted false, so the SID
  // counts as untrusted.
  if (ConvertSidToStringSidW(sid, &text)) {
    trusted = std::wstring_view(text) ==
              L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    LocalFree(text);
  }
  return trusted;
}

// Rejects the folder when it has no DACL, when its owner is untrusted, or when any applying allow
// ACE grants a write right to an untrusted SID.
Result<void> check_folder(const std::filesystem::path& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  const DWORD status = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                             DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &sd);
  if (status != ERROR_SUCCESS) {
    return fail(Error::os("GetNamedSecurityInfoW", hresult_from_win32(status))
                    .context("checking " + path_utf8(folder)));
  }
  // Any one of these bits counts as write access; generic rights are included because ACEs may
  // still carry them unmapped.
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                 FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC |
                                 WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  // No DACL means everyone has full access; a foreign owner may rewrite the DACL at will.
  bool open_to_others = dacl == nullptr || (owner != nullptr && !is_trusted_writer(owner));
  // The scan stops at the first untrusted writer; with a foreign owner or no DACL it never runs.
  for (DWORD i = 0; dacl != nullptr && !open_to_others && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    // An ACE that cannot be read is skipped rather than failing the check.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    // Deny ACEs and inherit-only ACEs are skipped, so only allow ACEs that apply to the folder
    // itself are judged.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    if ((ace->Mask & kWrite) == 0) continue;
    if (!is_trusted_writer(reinterpret_cast<PSID>(&ace->SidStart))) open_to_others = true;
  }
  // owner and dacl point into sd, so they are no longer read after this release.
  LocalFree(sd);
  if (open_to_others) {
    return fail("refusing to register a service for a program in " + path_utf8(folder) +
                ": users other than the administrators can change that folder");
  }
  return {};
}

// The service's argument list is ignored; run_service does the work on the dispatcher's thread.
void WINAPI service_main(DWORD, LPWSTR*) { run_service(); }

Result<void> run_dispatcher() {
  // Static so the table's name pointer stays valid for as long as the dispatcher runs.
  static std::wstring name = widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  // Blocks until the service has stopped; from a console it fails at once, and that error is what
  // service_run reports.
  if (!StartServiceCtrlDispatcherW(table)) return fail(last_error("StartServiceCtrlDispatcherW"));
  return {};
}

}  // namespace

// Built once on first call; system points at the other function-local statics, so all of them live
// until the program exits.
ServiceSystem& platform_service_system() {
  static WinServiceManager manager;
  static WinRegistry registry;
  static SystemWaitClock clock;
  static ServiceSystem system{
      &manager,
      &registry,
      &clock,
      [] { return current_executable_path(); },
      []() -> Result<void> {
        auto folder = ensure_data_folder();
        if (!folder) return fail(folder.error());
        return {};
      },
      check_folder,
      run_dispatcher,
      &std::cout,
  };
  return system;
}

}  // namespace crv
