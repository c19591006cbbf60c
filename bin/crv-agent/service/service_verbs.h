// The `service` verbs of the agent's command line: install, uninstall, start and stop manage
// "CorvaneService" and the Ctrl+Alt+Del policy value and print at most one line; run hands the
// process to the service dispatcher. Synchronous, on the calling thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crv-agent/service/service_manager.h"

namespace crv {

inline constexpr const char* kSasPolicyKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char* kSasPolicyValue = "SoftwareSASGeneration";
inline constexpr const char* kProductKey = "SOFTWARE\\Corvane";
inline constexpr const char* kSasMarkerValue = "SetSoftwareSASGeneration";

Result<void> service_install(ServiceSystem& system);
Result<void> service_uninstall(ServiceSystem& system);
Result<void> service_start(ServiceSystem& system);
Result<void> service_stop(ServiceSystem& system);
Result<void> service_run(ServiceSystem& system);

// Sends a stop and waits up to 20 s, polling every 250 ms, for the service to report stopped.
Result<void> stop_service_and_wait(ServiceHandle& service, WaitClock& clock);

// Runs the verb by name ("install", ...); false when the name is no verb.
bool is_service_verb(std::string_view verb);
Result<void> run_service_verb(std::string_view verb, ServiceSystem& system);

// One argument quoted by the Windows command-line rules (as CommandLineToArgvW reads them back):
// as it is unless empty or holding a blank, tab or double quote.
std::string quote_windows_argument(std::string_view argument);

}  // namespace crv
