// The desktop shell: its start-up values, its set-up once the event loop is ready (agent client,
// shared state, status task, window `main`), and the callbacks around it (second start, exit,
// window events, UI calls).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-veltrin/shared.h"
#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

// Used when CORVANE_API_URL / CORVANE_WEB_URL do not count: the agent's own default, so that the
// shell and an agent started by hand talk to the same service.
inline constexpr const char* kDefaultServiceBase = kDefaultApiUrl;

struct ShellStartValues {
  std::string api_url;
  std::string pipe_name;
  std::string web_url;
  bool operator==(const ShellStartValues&) const = default;
};

// "\\.\pipe\corvane-vl-" and the shell's process id.
std::string shell_pipe_name(std::uint32_t pid);
// The variable's value when it is set and not blank (Unicode white space), else the default;
// either normalised.
std::string base_url_from_env(const EnvLookup& env, std::string_view variable);
ShellStartValues shell_start_values(const EnvLookup& env, std::uint32_t pid);

// Which addresses window `main` may navigate to: http or https on "localhost", or the host's
// own asset origin.
bool allow_navigation(std::string_view scheme, std::string_view host, std::string_view asset_scheme,
                      std::string_view asset_host);
// The same for a whole URL: its scheme and host are taken in lower case; a URL without "//"
// after its scheme has no host.
bool allow_navigation(std::string_view url, std::string_view asset_scheme,
                      std::string_view asset_host);

class Shell final : public ShellApp {
 public:
  Shell(ShellStartValues values, boost::asio::any_io_executor runtime);

  Result<void> setup(WindowHost& host) override;
  void on_second_instance() override;
  void on_exit() override;
  void on_main_window_event(WindowEvent event) override;
  void dispatch(std::string_view command, std::string_view args_json, CommandReply reply) override;

  std::shared_ptr<Shared> shared() const { return shared_; }

 private:
  ShellStartValues values_;
  boost::asio::any_io_executor runtime_;
  WindowHost* host_ = nullptr;
  std::shared_ptr<Shared> shared_;
};

// The shell from start to end; returns the process exit code.
int run_shell();

}  // namespace crv::veltrin
