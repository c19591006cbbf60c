#include "crv-agent/lib/log_setup.h"

#include "base/data_folder.h"
#include "base/log.h"
#include "base/log_file.h"
#include "base/machine_mode.h"

namespace crv {
namespace {

Result<std::unique_ptr<log::Sink>> open_in_data_folder(const char* base_name) {
  // The machine folder is made with its protected DACL before anything is written into it, so a
  // log file never creates it with inherited (weaker) rights.
  auto folder = ensure_data_folder();
  if (!folder) return fail(folder.error());
  return log::open_log_file(*folder / "logs", base_name);
}

void install_file(std::unique_ptr<log::Sink> sink, const char* filter) {
  log::Subscriber sub;
  sub.filter = log::filter_from_environment(filter);
  sub.sink = std::move(sink);
  sub.colour = false;  // files never carry colour codes
  log::install(std::move(sub));
}

}  // namespace

void install_log_subscriber(LogRun run) {
  if (run == LogRun::Service) {
    // Without its file the service logs nothing at all: it has no console to fall back to.
    if (auto sink = open_in_data_folder("service")) install_file(std::move(*sink), log::kServiceFilter);
    return;
  }
  if (machine_mode()) {
    if (auto sink = open_in_data_folder("agent")) {
      install_file(std::move(*sink), log::kAgentFilter);
      return;
    }
  }
  log::Subscriber sub;
  sub.filter = log::filter_from_environment(log::kAgentFilter);
  sub.sink = log::console_sink();
  sub.colour = log::console_colours_wanted();
  log::install(std::move(sub));
}

}  // namespace crv
