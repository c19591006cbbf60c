/*
 * Decodes and routes the page's UI commands. `is_ui_command` gates every call by exact name;
 * `dispatch_ui_command` answers `vl_state` from a snapshot and `vl_download` by opening a URL. For
 * any other command it parses the JSON arguments, turns them into an agent request body through
 * `decode_agent_command`, and spawns a coroutine on the runtime that sends the request and then
 * replies. Rejections are plain strings built by the helpers below, with an `argument` prefix
 * naming the command and the key.
 */
#include "crv-veltrin/ui_commands.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "crv-veltrin/agent_requests.h"

namespace crv::veltrin {
namespace {

using Rejection = std::unexpected<std::string>;

// Compared exactly and case-sensitively by `is_ui_command`, so the order of the names does not
// matter.
constexpr std::array<std::string_view, 6> kCommands = {"vl_state",           "vl_download",
                                                       "vl_answer",          "vl_end_session",
                                                       "vl_set_permissions", "vl_refresh_code"};

// How the reader names a value it did not expect.
std::string unexpected_value(const Json& value) {
  // Integers and floats are printed by `dump`, so 1 gives "integer `1`" and 1.5 gives "floating
  // point `1.5`". Strings keep their JSON quotes, with invalid UTF-8 replaced instead of throwing.
  // Every type not listed, objects included, is reported as "map".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// Wording: "invalid type: <what was found>, expected <expected>".
Rejection invalid_type(const Json& value, std::string_view expected) {
  return Rejection("invalid type: " + unexpected_value(value) + ", expected " +
                   std::string(expected));
}

Rejection invalid_length(std::size_t length, std::string_view expected) {
  return Rejection("invalid length " + std::to_string(length) + ", expected " +
                   std::string(expected));
}

std::expected<bool, std::string> boolean(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

std::expected<std::string, std::string> text_value(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// One argument of a command, decoded by `decode`; the rejection names both.
template <typename Decode>
auto argument(std::string_view command, const Json& args, const char* name, Decode decode)
    -> decltype(decode(args)) {
  const auto where = std::string("command ") + std::string(command) + ": argument `" + name + "`: ";
  // A non-object argument value such as `[]` is reported as a missing key, not as a wrong type.
  if (!args.is_object() || !args.contains(name)) return Rejection(where + "missing required key");
  auto value = decode(args.at(name));
  // The decoder's own reason follows the prefix, e.g. "command vl_answer: argument `accept`:
  // invalid type: integer `1`, expected a boolean".
  if (!value) return Rejection(where + value.error());
  return value;
}

proto::Permissions widen_permissions(const Permissions& p) {
  // The first proto field is always true here; the UI's three flags follow it in the same order.
  return proto::Permissions{true, p.control, p.clipboard, p.audio};
}

}  // namespace

bool is_ui_command(std::string_view command) {
  for (const auto name : kCommands) {
    if (name == command) return true;
  }
  return false;
}

std::expected<Permissions, std::string> deserialize_permissions(const Json& value) {
  constexpr std::string_view kStruct = "struct Permissions";
  // Array form: positional control, clipboard, audio.
  if (value.is_array()) {
    std::array<bool, 3> flags{};
    for (std::size_t i = 0; i < 3; ++i) {
      // A short array fails at the first missing index, so `[true,false]` reports length 2 and
      // `[]` reports length 0. Elements are type-checked as they are read, so `[true,1,true]`
      // gives a type error instead.
      if (i == value.size()) return invalid_length(i, "struct Permissions with 3 elements");
      auto flag = boolean(value[i]);
      if (!flag) return Rejection(flag.error());
      flags[i] = *flag;
    }
    // Checked only after three valid booleans: `[true,false,true,false]` gives "invalid length 4,
    // expected fewer elements in array".
    if (value.size() > 3) return invalid_length(value.size(), "fewer elements in array");
    return Permissions{flags[0], flags[1], flags[2]};
  }
  if (value.is_object()) {
    // An object cannot hold a member twice here: the call's JSON text is refused with
    // "duplicate field" when it is read.
    std::array<std::optional<bool>, 3> flags;
    constexpr std::array<const char*, 3> kNames = {"control", "clipboard", "audio"};
    // Keys other than the three names, such as `"extra":1`, are ignored, and member order does not
    // matter.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < 3; ++i) {
        if (key != kNames[i]) continue;
        auto flag = boolean(member);
        if (!flag) return Rejection(flag.error());
        flags[i] = *flag;
      }
    }
    // The first absent name in the order control, clipboard, audio is the one reported.
    for (std::size_t i = 0; i < 3; ++i) {
      if (!flags[i]) return Rejection(std::string("missing field `") + kNames[i] + "`");
    }
    return Permissions{*flags[0], *flags[1], *flags[2]};
  }
  // Any other type, e.g. the string "all" or null, is rejected against "struct Permissions".
  return invalid_type(value, kStruct);
}

std::string clamp_to_128_chars(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that is not a 10xxxxxx continuation byte starts a new character.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The cut falls just before the 129th start byte, so a multi-byte character is kept whole. For
    // example, 130 four-byte characters give the first 512 bytes.
    if (starts_character && ++characters > 128) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

std::expected<proto::IpcBody, std::string> decode_agent_command(std::string_view command,
                                                                const Json& args) {
  // Its arguments are never looked at.
  if (command == "vl_refresh_code") return proto::RefreshSupportCode{};
  // `sessionId` is decoded first for the three other commands, so its error wins over errors in
  // later keys (e.g. `{"sessionId":7,"accept":"x"}`).
  auto session_id = argument(command, args, "sessionId", text_value);
  if (!session_id) return Rejection(session_id.error());
  const auto id = clamp_to_128_chars(*session_id);
  if (command == "vl_end_session") return proto::EndSession{id};
  if (command == "vl_answer") {
    // `accept` is checked before `granted`, so the first failing key is the one reported.
    const auto accept = argument(command, args, "accept", boolean);
    if (!accept) return Rejection(accept.error());
    const auto granted = argument(command, args, "granted", deserialize_permissions);
    if (!granted) return Rejection(granted.error());
    return proto::ApprovalResponse{id, *accept, widen_permissions(*granted)};
  }
  if (command == "vl_set_permissions") {
    const auto permissions = argument(command, args, "permissions", deserialize_permissions);
    if (!permissions) return Rejection(permissions.error());
    return proto::UpdatePermissions{id, widen_permissions(*permissions)};
  }
  // Reached for `vl_state`, `vl_download` or any unknown name passed here directly.
  return Rejection("command " + std::string(command) + " not found");
}

void dispatch_ui_command(const UiCommandContext& context, std::string_view command,
                         std::string_view args_json, CommandReply reply) {
  // Unknown names are rejected before their arguments are parsed.
  if (!is_ui_command(command)) {
    reply(Rejection("command " + std::string(command) + " not found"));
    return;
  }
  if (command == "vl_state") {
    // The arguments are ignored; the reply is the serialized snapshot.
    reply(serialize_ui_state(context.shared->snapshot()));
    return;
  }
  if (command == "vl_download") {
    context.open_url(context.shared->web_url + "/support");
    reply("null");
    return;
  }
  // Empty argument text counts as `{}`. A parse failure is prefixed with the command, e.g.
  // "command vl_answer: duplicate field `sessionId`".
  auto args = args_json.empty() ? Result<Json>(Json::object()) : parse_json(args_json);
  if (!args) {
    reply(Rejection("command " + std::string(command) + ": " + args.error().text()));
    return;
  }
  auto body = decode_agent_command(command, *args);
  if (!body) {
    reply(Rejection(body.error()));
    return;
  }
  // The coroutine takes its inputs by value and captures nothing, so its frame owns the client,
  // the body and the reply after this function returns.
  auto task = [](std::shared_ptr<AgentClient> client, proto::IpcBody body,
                 CommandReply reply) -> boost::asio::awaitable<void> {
    auto sending = send_agent_request(std::move(client), std::move(body));
    co_await std::move(sending);
    // The awaited result is discarded.
    reply("null");
  };
  // Detached: for request commands `dispatch_ui_command` returns before `reply` runs, and the
  // reply comes from the runtime.
  boost::asio::co_spawn(context.runtime,
                        task(context.shared->client, std::move(*body), std::move(reply)),
                        boost::asio::detached);
}

}  // namespace crv::veltrin
