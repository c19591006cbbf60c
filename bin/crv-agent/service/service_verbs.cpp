/*
 * Carries out the service verbs through a ServiceSystem's manager, registry, clock, callbacks and
 * output stream, never calling the platform directly. Each verb connects with only the access bits
 * it needs and opens, or for install creates, the one service named kServiceName; install,
 * uninstall and start print one line on success. Install sets the Ctrl+Alt+Del policy value only
 * when it is absent or zero, and records that in a marker under the product key; uninstall removes
 * the policy value only while that marker reads 1, so a value set by anyone else survives.
 */
#include "crv-agent/service/service_verbs.h"

#include <ostream>

#include "base/files.h"

namespace crv {
namespace {

constexpr std::uint32_t kInstallAccess =
    kServiceStop | kServiceStart | kServiceQueryStatus | kServiceChangeConfig;
constexpr std::uint32_t kUninstallAccess = kDelete | kServiceStop | kServiceQueryStatus;
constexpr std::uint32_t kStartAccess = kServiceStart | kServiceQueryStatus;
constexpr std::uint32_t kStopAccess = kServiceStop | kServiceQueryStatus;

// Flushes so the line is out before the process goes on or exits.
void print_line(ServiceSystem& system, std::string_view ending) {
  *system.out << kServiceName << ending << "\n" << std::flush;
}

Result<std::unique_ptr<ServiceManagerConnection>> connect(ServiceSystem& system,
                                                          std::uint32_t access) {
  auto connection = system.manager->connect(access);
  if (!connection) {
    // The context names the step, so a denial reads "opening the service control manager:
    // OpenSCManagerW" and the OS code.
    return fail(std::move(connection.error()).context("opening the service control manager"));
  }
  return connection;
}

Result<std::uint32_t> query_checked_state(ServiceHandle& service) {
  auto state = service.query_state();
  if (!state) return state;
  // Accepts only states 1 through 7; 0 or 8 fail with a message that names the number instead of
  // being treated as running or stopped.
  if (*state < 1 || *state > 7) {
    return fail("the service reported an unknown state " + std::to_string(*state));
  }
  return state;
}

// Removes the policy value only when install set it, as the marker records.
void registry_clean_up(ServiceSystem& system) {
  auto marker = system.registry->read_dword(kProductKey, kSasMarkerValue);
  // A missing marker, a failed read or any value other than 1 leaves both values in place.
  if (!marker || *marker != 1) return;
  system.registry->delete_value(kSasPolicyKey, kSasPolicyValue);
  system.registry->delete_value(kProductKey, kSasMarkerValue);
}

// "not installed" is reported only for a service that does not exist; any other failure to open
// it (access denied above all) is an error of its own, so that a missing right never reads as
// a missing service.
bool is_service_missing(const Error& error) {
  // Walks the whole cause chain, so a does-not-exist code wrapped in context still counts.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->os_code() == kHresultServiceDoesNotExist) return true;
  }
  return false;
}

}  // namespace

std::string quote_windows_argument(std::string_view argument) {
  // Example: "C:\a\crv.exe" comes back unchanged, while an empty argument becomes two quote marks.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay as they are.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes come right before the closing quote, so they are doubled: "C:\dir with
  // blank\" ends in two backslashes and the quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<void> stop_service_and_wait(ServiceHandle& service, WaitClock& clock) {
  auto state = query_checked_state(service);
  if (!state) return fail(state.error());
  // An already stopped service gets no stop control at all.
  if (*state == kServiceStopped) return {};
  (void)service.control_stop();  // it may already be stopping
  // The deadline is taken after the stop is sent; with the 250 ms step the loop queries 81 times
  // and sleeps 80 times before it fails at exactly 20 s.
  const auto deadline = clock.now() + std::chrono::seconds(20);
  for (;;) {
    state = query_checked_state(service);
    if (!state) return fail(state.error());
    if (*state == kServiceStopped) return {};
    // The deadline is checked after the query, so a service that stops in the last step still
    // succeeds.
    if (clock.now() >= deadline) return fail(std::string(kServiceName) + " did not stop in time");
    clock.sleep_for(std::chrono::milliseconds(250));
  }
}

Result<void> service_install(ServiceSystem& system) {
  auto exe = system.executable_path();
  if (!exe) return fail(exe.error());
  // The service runs this file as LocalSystem: whoever can replace it owns the machine.
  if (auto r = system.check_executable_folder(exe->parent_path()); !r) return fail(r.error());
  auto connection = connect(system, kScManagerConnect | kScManagerCreateService);
  if (!connection) return fail(connection.error());

  ServiceConfig config;
  // For a program at "/opt/x y/crv.exe" the command line is "\"/opt/x y/crv.exe\" service run";
  // only the path needs quotes.
  config.command_line = quote_windows_argument(path_utf8(*exe)) + " " +
                        quote_windows_argument("service") + " " + quote_windows_argument("run");
  std::unique_ptr<ServiceHandle> service;
  // Any open failure, access denied included, falls through to creating the service; a denied
  // create then reports "creating the service".
  if (auto opened = (*connection)->open_service(kInstallAccess)) {
    service = std::move(*opened);
    if (auto r = service->change_config(config); !r) {
      return fail(std::move(r.error()).context("updating the service"));
    }
  } else {
    auto created = (*connection)->create_service(config, kInstallAccess);
    if (!created) return fail(std::move(created.error()).context("creating the service"));
    service = std::move(*created);
  }
  // Each setter runs in order and the first failure stops install, leaving the created or updated
  // service without the later settings, data folder or policy value.
  if (auto r = service->set_description(kServiceDescription); !r) return fail(r.error());
  if (auto r = service->set_failure_actions(FailureActions{}); !r) return fail(r.error());
  if (auto r = service->set_failure_actions_on_non_crash(true); !r) return fail(r.error());
  if (auto r = system.ensure_data_folder(); !r) return fail(r.error());

  auto policy = system.registry->read_dword(kSasPolicyKey, kSasPolicyValue);
  // A failed read counts as absent. Example: no value or 0 gives policy 1 and marker 1; a value of
  // 3, or 1 set beforehand, is left alone and no marker is written.
  if (!policy || *policy == 0) {
    if (auto r = system.registry->set_dword_one(kSasPolicyKey, kSasPolicyValue); !r) {
      return fail(r.error());
    }
    // The marker is written only after the policy value, so a marker never claims a value that was
    // not set.
    if (auto r = system.registry->set_dword_one(kProductKey, kSasMarkerValue); !r) {
      return fail(r.error());
    }
  }
  print_line(system, " installed");
  return {};
}

Result<void> service_uninstall(ServiceSystem& system) {
  auto connection = connect(system, kScManagerConnect);
  if (!connection) return fail(connection.error());
  auto service = (*connection)->open_service(kUninstallAccess);
  if (!service) {
    // Only a does-not-exist failure counts as not installed; access denied and other errors are
    // returned unchanged and nothing is cleaned up.
    if (!is_service_missing(service.error())) return fail(service.error());
    print_line(system, " is not installed");
    // The registry is cleaned even when no service exists, but the product key itself is kept on
    // this path.
    registry_clean_up(system);
    return {};
  }
  // If the service does not stop in 20 s, uninstall fails before deleting it or touching the
  // registry.
  if (auto r = stop_service_and_wait(**service, *system.clock); !r) return fail(r.error());
  if (auto r = (*service)->remove(); !r) {
    return fail(std::move(r.error()).context("deleting the service"));
  }
  registry_clean_up(system);
  // Deleted after the marker is removed, so the key goes unless it still has subkeys.
  system.registry->delete_key(kProductKey);
  print_line(system, " removed");
  return {};
}

Result<void> service_start(ServiceSystem& system) {
  auto connection = connect(system, kScManagerConnect);
  if (!connection) return fail(connection.error());
  auto service = (*connection)->open_service(kStartAccess);
  if (!service) return fail(service.error());
  // A service that is already running is not started again, yet the same line is printed.
  auto state = (*service)->query_state();
  if (!state) return fail(state.error());
  if (*state != kServiceRunning) {
    if (auto r = (*service)->start(); !r) {
      return fail(std::move(r.error()).context("starting the service"));
    }
  }
  print_line(system, " started");
  return {};
}

Result<void> service_stop(ServiceSystem& system) {
  auto connection = connect(system, kScManagerConnect);
  if (!connection) return fail(connection.error());
  auto service = (*connection)->open_service(kStopAccess);
  if (!service) {
    if (!is_service_missing(service.error())) return fail(service.error());
    print_line(system, " is not installed");
    return {};
  }
  // Stop prints nothing on success; only a missing service gets a line.
  return stop_service_and_wait(**service, *system.clock);
}

Result<void> service_run(ServiceSystem& system) {
  if (auto r = system.run_dispatcher(); !r) {
    // The dispatcher's own error stays underneath this hint as the cause.
    return fail(std::move(r.error()).context(
        "starting the service dispatcher (run this from the service control "
        "manager)"));
  }
  return {};
}

bool is_service_verb(std::string_view verb) {
  // Names are matched exactly and case-sensitively, so "Install" and "" are no verbs.
  return verb == "install" || verb == "uninstall" || verb == "start" || verb == "stop" ||
         verb == "run";
}

Result<void> run_service_verb(std::string_view verb, ServiceSystem& system) {
  if (verb == "install") return service_install(system);
  if (verb == "uninstall") return service_uninstall(system);
  if (verb == "start") return service_start(system);
  if (verb == "stop") return service_stop(system);
  if (verb == "run") return service_run(system);
  // Any other name, including the empty string, ends here with the usage text as the error.
  return fail("usage: crv-agent service <install | uninstall | start | stop | run>");
}

}  // namespace crv
