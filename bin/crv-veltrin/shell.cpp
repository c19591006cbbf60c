#include "crv-veltrin/shell.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <thread>
#include <utility>

#include "agent-client/agent_client.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "crv-veltrin/agent_requests.h"
#include "crv-veltrin/status_task.h"
#include "crv-veltrin/ui_commands.h"

namespace crv::veltrin {

std::string shell_pipe_name(std::uint32_t pid) {
  return "\\\\.\\pipe\\corvane-vl-" + std::to_string(pid);
}

std::string base_url_from_env(const EnvLookup& env, std::string_view variable) {
  const auto value = env(variable);
  // normalize_base_url trims Unicode white space; the appended mark keeps it from also
  // taking trailing slashes, so only a value of nothing but white space comes back as "x".
  if (value && normalize_base_url(*value + "x") != "x") return normalize_base_url(*value);
  return normalize_base_url(kDefaultServiceBase);
}

ShellStartValues shell_start_values(const EnvLookup& env, std::uint32_t pid) {
  return {base_url_from_env(env, "CORVANE_API_URL"), shell_pipe_name(pid),
          base_url_from_env(env, "CORVANE_WEB_URL")};
}

bool allow_navigation(std::string_view scheme, std::string_view host, std::string_view asset_scheme,
                      std::string_view asset_host) {
  const bool scheme_ok = scheme == "http" || scheme == "https" || scheme == asset_scheme;
  const bool host_ok = !host.empty() && (host == "localhost" || host == asset_host);
  return scheme_ok && host_ok;
}

bool allow_navigation(std::string_view url, std::string_view asset_scheme,
                      std::string_view asset_host) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = ascii_lower(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return allow_navigation(scheme, "", asset_scheme, asset_host);
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const auto host = ascii_lower(authority.substr(0, authority.find(':')));
  return allow_navigation(scheme, host, asset_scheme, asset_host);
}

Shell::Shell(ShellStartValues values, boost::asio::any_io_executor runtime)
    : values_(std::move(values)), runtime_(std::move(runtime)) {}

Result<void> Shell::setup(WindowHost& host) {
  host_ = &host;
  auto slot = std::make_shared<AgentChildSlot>();
  AgentClientConfig config;
  config.pipe_name = values_.pipe_name;
  config.launcher = [api = values_.api_url, pipe = values_.pipe_name, slot] {
    launch_agent(api, pipe, *slot);
  };
  // Only the agent this shell started may serve its pipe.
  config.expected_server_pid = [slot] { return slot->pid(); };
  auto started = start_agent_client(runtime_, std::move(config));

  shared_ = std::make_shared<Shared>();
  shared_->web_url = values_.web_url;
  shared_->client = started.client;
  shared_->child = slot;
  shared_->regions = std::make_unique<ProtectedRegionSender>(runtime_, started.client);

  spawn_status_task(runtime_, host, std::move(started.events), shared_);

  if (auto created = host.create_main_window(); !created) return created;
  values_.api_url.clear();
  values_.pipe_name.clear();
  return {};
}

void Shell::on_second_instance() {
  if (!host_ || !host_->main_window_exists()) return;
  host_->unminimize();
  host_->show();
  host_->set_focus();
}

void Shell::on_exit() {
  if (!shared_) return;
  close_agent_client(*shared_->client);
  shared_->child->terminate();
}

void Shell::on_main_window_event(WindowEvent /*event*/) {
  // Moves, resizes and focus changes alike: the region follows the window.
  if (host_ && shared_) report_window_rect(*host_, *shared_);
}

void Shell::dispatch(std::string_view command, std::string_view args_json, CommandReply reply) {
  if (!shared_) {
    reply(std::unexpected(std::string("the shell is not set up yet")));
    return;
  }
  const UiCommandContext context{shared_, runtime_, open_in_browser};
  dispatch_ui_command(context, command, args_json, std::move(reply));
}

int run_shell() {
  const auto values = shell_start_values(process_env(), current_process_id());

  // The shell's async runtime: agent client, status task, UI command and region tasks.
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::thread runtime_thread([&runtime] { runtime.run(); });
  const auto stop_runtime = [&] {
    work.reset();
    runtime.stop();
    runtime_thread.join();
  };

  Shell shell(values, runtime.get_executor());
  auto host = create_window_host(shell);
  if (!host) {
    log::error(kLogTarget, "Veltrin failed to start", {{"error", host.error().text()}});
    stop_runtime();
    return 0;
  }
  if (!*host) {  // handed over to the shell that already runs
    stop_runtime();
    return 0;
  }
  const int code = (*host)->run();
  stop_runtime();
  return code;
}

}  // namespace crv::veltrin
