// Linux: the verbs run against in-memory stand-ins of the service control manager and the
// registry (nothing is registered anywhere), the real data folder and a real wait clock. The
// dispatcher is refused as Windows refuses it to a process the service manager did not start.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/process.h"
#include "crv-agent/service/service_manager.h"
#include "crv-agent/service/service_stand_ins.h"

namespace crv {
namespace {

class SystemWaitClock final : public WaitClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The folder may be written by root and its owner only, and the owner must be root or us.
Result<void> check_folder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0)
    return fail(Error::os("stat " + path_utf8(folder), errno));
  const bool foreign_owner = info.st_uid != 0 && info.st_uid != ::geteuid();
  if (foreign_owner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("refusing to register a service for a program in " + path_utf8(folder) +
                ": users other than the administrators can change that folder");
  }
  return {};
}

}  // namespace

ServiceSystem& platform_service_system() {
  static StandInServiceManager manager;
  static StandInRegistry registry;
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
      []() -> Result<void> {
        // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as a console start gets it.
        return fail(
            Error::os("StartServiceCtrlDispatcherW", static_cast<std::int32_t>(0x80070427)));
      },
      &std::cout,
  };
  return system;
}

}  // namespace crv
