// The UI commands: the page's only way into native code. `vl_state` and `vl_download` are
// answered at once; `vl_answer`, `vl_end_session`, `vl_set_permissions` and `vl_refresh_code`
// become agent requests on the runtime and resolve null whatever the agent answers. Commands
// never change UiState: the agent's answer comes back as a push through the status task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crv-proto/ipc_message.h"
#include "crv-veltrin/shared.h"
#include "crv-veltrin/ui_state.h"
#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

// The six command names, the only ones window `main` may call besides the window commands.
bool is_ui_command(std::string_view command);

// The reasons below are the JSON reader's usual wording ("invalid length 2, expected struct
// Permissions with 3 elements", "missing field `audio`", ...).
std::expected<Permissions, std::string> deserialize_permissions(const Json& value);

// The first 128 Unicode scalar values of `text`.
std::string clamp_to_128_chars(std::string_view text);

// The agent request of one of the four request commands, or the rejection text for its
// arguments (naming the command and the argument).
std::expected<proto::IpcBody, std::string> decode_agent_command(std::string_view command,
                                                                const Json& args);

struct UiCommandContext {
  std::shared_ptr<Shared> shared;
  boost::asio::any_io_executor runtime;  // where the request commands run
  std::function<void(const std::string&)> open_url;
};

// Routes one call by its exact name and answers through `reply` (at once for `vl_state`,
// `vl_download` and every rejection; from the runtime for the request commands). Any other
// name is rejected as not found.
void dispatch_ui_command(const UiCommandContext& context, std::string_view command,
                         std::string_view args_json, CommandReply reply);

}  // namespace crv::veltrin
