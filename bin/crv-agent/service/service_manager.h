// The Windows facilities the service verbs use, behind small interfaces: the service control
// manager, the machine's registry values and a clock to wait on. Windows implementations live in
// service_manager_win.cpp; stateful in-memory stand-ins (service_stand_ins.h) serve Linux and
// the tests. All calls are synchronous and meant for one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace crv {

inline constexpr const char* kServiceName = "CorvaneService";
inline constexpr const char* kServiceDisplayName = "Corvane";
inline constexpr const char* kServiceDescription =
    "Lets you reach this PC with Corvane, including the sign-in screen and administrator "
    "prompts. Stopping it turns off remote access.";

// Access rights, as the service control manager defines them.
inline constexpr std::uint32_t kScManagerConnect = 0x1;
inline constexpr std::uint32_t kScManagerCreateService = 0x2;
inline constexpr std::uint32_t kServiceQueryStatus = 0x4;
inline constexpr std::uint32_t kServiceStart = 0x10;
inline constexpr std::uint32_t kServiceStop = 0x20;
inline constexpr std::uint32_t kServiceChangeConfig = 0x2;
inline constexpr std::uint32_t kDelete = 0x10000;

// Service states (SERVICE_STOPPED .. SERVICE_PAUSED).
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;

// HRESULTs of the Win32 errors the verbs tell apart (and the stand-ins report).
inline constexpr std::int64_t kHresultAccessDenied = static_cast<std::int32_t>(0x80070005);
inline constexpr std::int64_t kHresultServiceDoesNotExist = static_cast<std::int32_t>(0x80070424);
inline constexpr std::int64_t kHresultServiceExists = static_cast<std::int32_t>(0x80070431);

// What install registers: own process, automatic start, normal error control, LocalSystem.
struct ServiceConfig {
  std::string command_line;
  std::string display_name = kServiceDisplayName;
};

// Three restarts after 5 s; the failure count resets after a day.
struct FailureActions {
  std::uint32_t reset_period_s = 86'400;
  std::vector<std::uint32_t> restart_delays_ms{5'000, 5'000, 5'000};
};

// One opened service. Errors are the system's own, without context.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual Result<void> change_config(const ServiceConfig& config) = 0;
  virtual Result<void> set_description(const std::string& text) = 0;
  virtual Result<void> set_failure_actions(const FailureActions& actions) = 0;
  virtual Result<void> set_failure_actions_on_non_crash(bool on) = 0;
  // The current state (1..7 as reported; the caller checks the range).
  virtual Result<std::uint32_t> query_state() = 0;
  virtual Result<void> control_stop() = 0;
  virtual Result<void> start() = 0;
  virtual Result<void> remove() = 0;
};

// A connection to the service control manager of this machine.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  // Opens "CorvaneService"; every failure (missing service, access denied) is an error.
  virtual Result<std::unique_ptr<ServiceHandle>> open_service(std::uint32_t access) = 0;
  virtual Result<std::unique_ptr<ServiceHandle>> create_service(const ServiceConfig& config,
                                                                std::uint32_t access) = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) = 0;
};

// DWORD values under HKEY_LOCAL_MACHINE.
class MachineRegistry {
 public:
  virtual ~MachineRegistry() = default;
  // Fails when the key or value is missing or the value is not a DWORD.
  virtual Result<std::uint32_t> read_dword(const std::string& key, const std::string& name) = 0;
  // Creates the key if needed; errors carry "opening a registry key" or "writing a registry value".
  virtual Result<void> set_dword_one(const std::string& key, const std::string& name) = 0;
  // Never fails: a missing value or key is fine.
  virtual void delete_value(const std::string& key, const std::string& name) = 0;
  // Fails harmlessly when the key has subkeys or is missing; the result is not used.
  virtual void delete_key(const std::string& key) = 0;
};

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// Everything a verb touches; the platform's own set comes from platform_service_system().
struct ServiceSystem {
  ServiceManager* manager = nullptr;
  MachineRegistry* registry = nullptr;
  WaitClock* clock = nullptr;
  std::function<Result<std::filesystem::path>()> executable_path;
  std::function<Result<void>()> ensure_data_folder;
  // Refuses a folder that accounts other than the administrators and SYSTEM may write to.
  std::function<Result<void>(const std::filesystem::path& folder)> check_executable_folder;
  // The service dispatcher: blocks until the service has stopped.
  std::function<Result<void>()> run_dispatcher;
  std::ostream* out = nullptr;
};

// The machine's own facilities (Linux: in-memory stand-ins that last as long as the process).
ServiceSystem& platform_service_system();

}  // namespace crv
