#include "crv-agent/cli/agent_cli.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/async/ctrl_c.h"
#include "base/env.h"
#include "base/log.h"
#include "base/machine_mode.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/cli/device_loop.h"
#include "crv-agent/lib/dpi_awareness.h"
#include "crv-agent/lib/log_setup.h"
#include "crv-agent/api/register_command.h"
#include "crv-agent/cli/run_loops.h"
#include "crv-agent/cli/support_loop.h"
#include "crv-agent/service/service_verbs.h"

namespace crv {
namespace asio = boost::asio;

namespace {

constexpr const char* kServiceUsage = "usage: crv-agent service <install | uninstall | start | stop | run>";

Result<void> run_service_command(const std::string& verb) {
  // Only the service process itself logs; the administrative verbs print one line at most.
  if (verb == "run") install_log_subscriber(LogRun::Service);
  return run_service_verb(verb, platform_service_system());
}

Result<void> run_register_command(const Args& args) { return run_register(args); }

// The top-level agent task: configuration, trusted keys and the start-up event, then the mode's
// run loop.
asio::awaitable<Result<void>> run_agent(Args args, LoopServices services) {
  AgentConfig config;
  config.mode = mode_from_args(args);
  make_process_dpi_aware();

  auto media = media_settings_from_env(process_env());
  if (!media) co_return fail(media.error());
  config.media = std::move(*media);
  auto keys = load_ticket_keys(config.media.dev_tickets);
  if (!keys) co_return fail(keys.error());
  config.ticket_keys = std::move(*keys);

  log::info("crv_agent", "crv-agent starting",
            {{"version", kAgentVersion},
             {"mode", to_string(config.mode)},
             {"machine", machine_mode()},
             {"dev_tickets", config.media.dev_tickets}});

  if (config.mode == AgentMode::Support) {
    auto options = support_options_from_args(args);
    if (!options) co_return fail(options.error());
    config.api_url = std::move(options->api_url);
    config.pipe = std::move(options->pipe);
    config.parent_pid = options->parent_pid;
  }

  // Made apart from the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto loop = config.mode == AgentMode::Support
                  ? run_support_agent(std::move(config), std::move(services))
                  : run_device_agent(std::move(config), std::move(services));
  co_return co_await std::move(loop);
}

}  // namespace

Result<void> run_agent_cli(const Args& args) {
  if (!args.empty() && args[0] == "service") {
    store_machine_mode(true);
    if (args.size() >= 2 && is_service_verb(args[1])) return run_service_command(args[1]);
    return fail(kServiceUsage);
  }

  store_machine_mode(has_flag(args, "--machine"));
  install_log_subscriber(LogRun::Agent);

  if (!args.empty() && args[0] == "register") return run_register_command(args);

  asio::io_context io;
  // Armed before anything runs, so that Ctrl+C at any point of the start-up ends the agent cleanly.
  async::CtrlC ctrl_c(io.get_executor());
  async::RealClock clock;
  // Blocking calls of the agent's own work: registrations, the joins of a session's threads.
  // Declared after the runtime, so it is joined before the runtime goes.
  asio::thread_pool blocking_pool(4);
  // Update checks and downloads, which any pipe client may ask for and which may take minutes:
  // one at a time, on a thread of their own. Declared last, so that it goes first: it stops the
  // running job (an HTTP call ends at once) and waits for it before the pool is joined.
  async::Lane update_lane;
  // The agent task's frame lives on the heap (coroutine frames do), not on this thread's stack.
  auto result = std::make_shared<Result<void>>(fail("agent task did not complete"));
  asio::co_spawn(io,
                 run_agent(args, agent_loop_services(clock, ctrl_c, blocking_pool, update_lane)),
                 [result, &io](std::exception_ptr e, Result<void> r) {
                   if (e) {
                     *result = fail("agent task failed with an exception");
                   } else {
                     *result = std::move(r);
                   }
                   // Tasks still running (the pipe server) end with the runtime.
                   io.stop();
                 });
  io.run();
  return *result;
}

int agent_main(const Args& args) {
  auto result = run_agent_cli(args);
  if (result) return 0;
  log::error("crv_agent", "agent failed", {{"error", result.error().text()}});
  return 1;
}

}  // namespace crv
