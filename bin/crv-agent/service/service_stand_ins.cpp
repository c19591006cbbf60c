/*
 * Implements the in-memory service manager and registry used in place of the Windows ones. Every
 * connection and handle keeps a reference to the one StandInServiceManager, so each call reads or
 * changes its single optional service and appends a word to its calls log in call order. connect,
 * open_service and create_service check the deny switches before anything else, and create_service
 * refuses when a service already exists. The registry is a map of maps whose deletions follow the
 * Windows behaviour that the verbs' clean-up relies on.
 */
#include "crv-agent/service/service_stand_ins.h"

#include <cstdio>

namespace crv {
namespace {

// Formats an access mask as uppercase hex with a 0x prefix, e.g. 3 gives "0x3"; 16 bytes hold the
// prefix, up to eight digits and the terminator.
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

class StandInHandle final : public ServiceHandle {
 public:
  explicit StandInHandle(StandInServiceManager& m) : m_(m) {}

  // Like the other setters, this expects the service to exist and ignores the deny switches; only
  // query_state checks for a missing service.
  Result<void> change_config(const ServiceConfig& config) override {
    m_.calls.push_back("change");
    m_.service->config = config;
    return {};
  }
  Result<void> set_description(const std::string& text) override {
    m_.service->description = text;
    return {};
  }
  Result<void> set_failure_actions(const FailureActions& actions) override {
    // The switch makes the call fail before anything is stored, so the service keeps no failure
    // actions.
    if (m_.failure_actions_error) return fail(*m_.failure_actions_error);
    m_.service->failure_actions = actions;
    return {};
  }
  Result<void> set_failure_actions_on_non_crash(bool on) override {
    m_.service->failure_actions_on_non_crash = on;
    return {};
  }
  Result<std::uint32_t> query_state() override {
    // Returns the same does-not-exist code as open_service, for a handle whose service was removed
    // after it was opened.
    if (!m_.service) return fail(Error::os("QueryServiceStatusEx", kHresultServiceDoesNotExist));
    return m_.service->state;
  }
  Result<void> control_stop() override {
    m_.calls.push_back("stop");
    // With ignores_stop set the state stays as it was, so a running service keeps reporting
    // running and a stop-and-wait runs into its deadline.
    if (!m_.ignores_stop) m_.service->state = kServiceStopped;
    return {};
  }
  Result<void> start() override {
    m_.calls.push_back("start");
    m_.service->state = kServiceRunning;
    return {};
  }
  Result<void> remove() override {
    m_.calls.push_back("delete");
    // Emptying the optional makes later opens fail as not existing and lets create_service
    // register again.
    m_.service.reset();
    return {};
  }

 private:
  StandInServiceManager& m_;
};

class StandInConnection final : public ServiceManagerConnection {
 public:
  explicit StandInConnection(StandInServiceManager& m) : m_(m) {}

  Result<std::unique_ptr<ServiceHandle>> open_service(std::uint32_t access) override {
    m_.calls.push_back("open " + hex(access));
    // The denial is checked before existence, so a denied caller learns nothing about whether the
    // service exists.
    if (m_.deny_service) return fail(Error::os("OpenServiceW", kHresultAccessDenied));
    if (!m_.service) return fail(Error::os("OpenServiceW", kHresultServiceDoesNotExist));
    return std::unique_ptr<ServiceHandle>(std::make_unique<StandInHandle>(m_));
  }
  Result<std::unique_ptr<ServiceHandle>> create_service(const ServiceConfig& config,
                                                        std::uint32_t access) override {
    m_.calls.push_back("create " + hex(access));
    if (m_.deny_service) return fail(Error::os("CreateServiceW", kHresultAccessDenied));
    if (m_.service) return fail(Error::os("CreateServiceW", kHresultServiceExists));
    // A new service starts stopped, with no description or failure actions until the handle's
    // setters fill them.
    m_.service = StandInService{config};
    return std::unique_ptr<ServiceHandle>(std::make_unique<StandInHandle>(m_));
  }

 private:
  StandInServiceManager& m_;
};

}  // namespace

Result<std::unique_ptr<ServiceManagerConnection>> StandInServiceManager::connect(
    std::uint32_t access) {
  calls.push_back("connect " + hex(access));
  if (deny_manager) return fail(Error::os("OpenSCManagerW", kHresultAccessDenied));
  return std::unique_ptr<ServiceManagerConnection>(std::make_unique<StandInConnection>(*this));
}

Result<std::uint32_t> StandInRegistry::read_dword(const std::string& key, const std::string& name) {
  const auto k = keys.find(key);
  // A missing key and a missing value fail alike, with the raw OS code 2 and no HRESULT
  // conversion.
  if (k == keys.end() || !k->second.contains(name)) {
    return fail(Error::os("RegGetValueW", 2));
  }
  return k->second.at(name);
}

Result<void> StandInRegistry::set_dword_one(const std::string& key, const std::string& name) {
  keys[key][name] = 1;
  return {};
}

void StandInRegistry::delete_value(const std::string& key, const std::string& name) {
  keys[key].erase(name);  // opening creates the key, as RegCreateKeyExW does
}

void StandInRegistry::delete_key(const std::string& key) {
  // As RegDeleteKeyW: values go with the key; a key with subkeys stays.
  for (const auto& [other, values] : keys) {
    // Any key that begins with this key and a backslash counts as a subkey: "A" stays while "A\B"
    // exists, but "AB" does not keep it.
    if (other.starts_with(key + "\\")) return;
  }
  keys.erase(key);
}

}  // namespace crv
