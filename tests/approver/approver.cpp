// A stand-in for the person at the desktop, for the end-to-end tests: the real agent client on a
// pipe named on the command line, the agent's pushes printed, the tester's decisions sent.
//
//   crv-approver --pipe \\.\pipe\NAME [--key-file agent.pub]
//
// Standard output: one JSON object per line, either an event
//   {"event":"status","status":{...}|null}, {"event":"support",...}, {"event":"approval",...},
//   {"event":"sessions","sessions":[...]}, {"event":"identity_check_failed","reason":"..."}
// (field names as in the pipe messages), or the outcome of a command
//   {"reply":ID,"body":"AgentStatus","status":{...}}  /  {"reply":ID,"error":{"code","message"}}.
// Standard input: one command per line, each sent as its own agent request:
//   {"id":1,"command":"accept","session_id":"...","granted":{"view":true,"control":false,...}}
//   {"id":2,"command":"decline","session_id":"..."}   {"id":3,"command":"end","session_id":"..."}
//   {"id":4,"command":"refresh"}   {"id":5,"command":"status"}
//   {"id":6,"command":"permissions","session_id":"...","permissions":{"view":true,"control":false,...}}
//   {"id":7,"command":"check-update","api_url":"http://127.0.0.1:PORT"}
// The end of standard input closes the client and ends the program.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <variant>

#include "agent-client/agent_client.h"
#include "agent-client/agent_request.h"
#include "base/async/queue.h"
#include "base/json.h"
#include "base/process.h"

namespace crv {
namespace {

namespace asio = boost::asio;

// Written whole from the runtime thread only, so lines never interleave.
void print(const Json& value) {
  const auto line = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

Json permissions_json(const std::optional<proto::Permissions>& p) {
  if (!p) return nullptr;
  return {
      {"view", p->view}, {"control", p->control}, {"clipboard", p->clipboard}, {"audio", p->audio}};
}

Json viewer_json(const std::optional<proto::ViewerInfo>& v) {
  if (!v) return nullptr;
  return {{"user_id", v->user_id},
          {"display_name", v->display_name},
          {"email", v->email},
          {"client", v->client}};
}

Json status_json(const proto::AgentStatus& s) {
  return {{"agent_version", s.agent_version},
          {"mode", s.mode},
          {"connection", s.connection},
          {"registered", s.registered},
          {"device_id", s.device_id},
          {"in_session", s.in_session},
          {"paused", s.paused},
          {"service", s.service},
          {"update_required", s.update_required}};
}

Json event_json(const AgentEvent& event) {
  if (const auto* e = std::get_if<agent_event::Status>(&event)) {
    return {{"event", "status"}, {"status", e->status ? status_json(*e->status) : Json(nullptr)}};
  }
  if (const auto* e = std::get_if<agent_event::SupportState>(&event)) {
    return {{"event", "support"},
            {"support_id", e->support_id},
            {"code", e->code},
            {"expires_at", e->expires_at},
            {"connected", e->connected}};
  }
  if (const auto* e = std::get_if<agent_event::ApprovalRequest>(&event)) {
    return {{"event", "approval"},
            {"session_id", e->session_id},
            {"viewer", viewer_json(e->viewer)},
            {"mode", e->mode},
            {"wanted", permissions_json(e->wanted)},
            {"expires_at", e->expires_at}};
  }
  if (const auto* e = std::get_if<agent_event::ActiveSessions>(&event)) {
    Json sessions = Json::array();
    for (const auto& s : e->sessions) {
      sessions.push_back({{"session_id", s.session_id},
                          {"viewer", viewer_json(s.viewer)},
                          {"permissions", permissions_json(s.permissions)},
                          {"started_at", s.started_at}});
    }
    return {{"event", "sessions"}, {"sessions", std::move(sessions)}};
  }
  const auto& failed = std::get<agent_event::IdentityCheckFailed>(event);
  return {{"event", "identity_check_failed"}, {"reason", failed.reason}};
}

asio::awaitable<void> print_events(async::Receiver<AgentEvent> events) {
  while (auto event = co_await events.receive()) print(event_json(*event));
}

bool flag(const Json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

std::string text(const Json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// The request body of one command, or the reason it has none.
std::variant<proto::IpcBody, std::string> command_body(const Json& command) {
  const auto name = text(command, "command");
  if (name == "accept" || name == "decline") {
    proto::ApprovalResponse response;
    response.session_id = text(command, "session_id");
    response.accept = name == "accept";
    if (const auto granted = command.find("granted");
        granted != command.end() && granted->is_object()) {
      response.granted = proto::Permissions{flag(*granted, "view"), flag(*granted, "control"),
                                            flag(*granted, "clipboard"), flag(*granted, "audio")};
    }
    return proto::IpcBody(std::move(response));
  }
  if (name == "end") return proto::IpcBody(proto::EndSession{text(command, "session_id")});
  if (name == "permissions") {
    proto::UpdatePermissions update;
    update.session_id = text(command, "session_id");
    if (const auto p = command.find("permissions"); p != command.end() && p->is_object()) {
      update.permissions = proto::Permissions{flag(*p, "view"), flag(*p, "control"),
                                              flag(*p, "clipboard"), flag(*p, "audio")};
    }
    return proto::IpcBody(std::move(update));
  }
  if (name == "refresh") return proto::IpcBody(proto::RefreshSupportCode{});
  if (name == "status") return proto::IpcBody(proto::GetStatus{});
  if (name == "check-update") {
    return proto::IpcBody(proto::CheckForUpdate{text(command, "api_url")});
  }
  return "unknown command \"" + name + "\"";
}

Json bad_command(const Json& id, const std::string& reason) {
  return {{"reply", id}, {"error", {{"code", "BAD_COMMAND"}, {"message", reason}}}};
}

Json reply_json(const Json& id, const RequestResult& result) {
  if (!result) {
    return {{"reply", id},
            {"error", {{"code", result.error().code}, {"message", result.error().message}}}};
  }
  if (const auto* status = std::get_if<proto::AgentStatus>(&*result)) {
    return {{"reply", id}, {"body", "AgentStatus"}, {"status", status_json(*status)}};
  }
  return {{"reply", id}, {"body", "other"}};
}

asio::awaitable<void> run_command(std::shared_ptr<AgentClient> client, Json id,
                                  proto::IpcBody body) {
  auto asking = agent_request(std::move(client), std::move(body));
  const auto result = co_await std::move(asking);
  print(reply_json(id, result));
}

asio::awaitable<void> serve_commands(std::shared_ptr<AgentClient> client,
                                     async::Receiver<std::string> lines, asio::io_context& io) {
  while (auto line = co_await lines.receive()) {
    auto command = parse_json(*line, Duplicates::Allow);
    if (!command || !command->is_object()) {
      print(bad_command(nullptr, "not a JSON object"));
      continue;
    }
    const Json id = command->value("id", Json(nullptr));
    auto body = command_body(*command);
    if (auto* reason = std::get_if<std::string>(&body)) {
      print(bad_command(id, *reason));
      continue;
    }
    // Each command is its own request, as the shell sends its UI commands.
    asio::co_spawn(io, run_command(client, id, std::move(std::get<proto::IpcBody>(body))),
                   asio::detached);
  }
  close_agent_client(*client);
  io.stop();
}

int run(int argc, char** argv) {
  const auto args = process_arguments(argc, argv);
  AgentClientConfig config;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--pipe") {
      config.pipe_name = args[i + 1];
    } else if (args[i] == "--key-file") {
      config.key_file = args[i + 1];
    } else {
      break;
    }
  }
  if (config.pipe_name.empty() || args.size() % 2 != 0) {
    std::fputs("usage: crv-approver --pipe NAME [--key-file PATH]\n", stderr);
    return 2;
  }

  asio::io_context io;
  auto [client, events] = start_agent_client(io.get_executor(), std::move(config));
  auto [line_sender, lines] = async::make_queue<std::string>();
  // A blocking reader of standard input; its end closes the queue and so the program.
  std::thread input([sender = std::move(line_sender)]() mutable {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) sender.send(std::move(line));
    }
  });
  asio::co_spawn(io, print_events(std::move(events)), asio::detached);
  asio::co_spawn(io, serve_commands(client, std::move(lines), io), asio::detached);
  io.run();
  input.join();
  return 0;
}

}  // namespace
}  // namespace crv

int main(int argc, char** argv) { return crv::run(argc, argv); }
