// In-memory stand-ins for the service control manager, the registry and the clock: stateful,
// recording what was asked of them, with switches for the failures the verbs must handle. They
// serve the Linux build (which has no service manager) and the tests on both platforms. They do
// not start processes, enforce real access checks or persist anything.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crv-agent/service/service_manager.h"

namespace crv {

struct StandInService {
  ServiceConfig config;
  std::uint32_t state = kServiceStopped;
  std::string description;
  std::optional<FailureActions> failure_actions;
  bool failure_actions_on_non_crash = false;
};

class StandInServiceManager final : public ServiceManager {
 public:
  Result<std::unique_ptr<ServiceManagerConnection>> connect(std::uint32_t access) override;

  std::optional<StandInService> service;
  // Switches: opening the manager or the service is refused, a stop is ignored, the failure
  // actions call fails (as under Wine).
  bool deny_manager = false;
  bool deny_service = false;
  bool ignores_stop = false;
  std::optional<Error> failure_actions_error;
  // Every call, in order: "connect 0x3", "open 0x36", "create", "change", "start", "stop", ...
  std::vector<std::string> calls;
};

class StandInRegistry final : public MachineRegistry {
 public:
  Result<std::uint32_t> read_dword(const std::string& key, const std::string& name) override;
  Result<void> set_dword_one(const std::string& key, const std::string& name) override;
  void delete_value(const std::string& key, const std::string& name) override;
  void delete_key(const std::string& key) override;

  // key -> value name -> DWORD; a key without values is still present.
  std::map<std::string, std::map<std::string, std::uint32_t>> keys;
};

// A clock whose sleeps move its own time forward at once.
class StandInWaitClock final : public WaitClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

}  // namespace crv
