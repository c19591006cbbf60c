#include "crv-agent/ipc/ipc_handler.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/machine_mode.h"
#include "crv-agent/ipc/frame_io.h"
#include "crv-agent/ipc/ipc_access.h"
#include "crv-agent/ipc/ipc_replies.h"
#include "crv-agent/ipc/ipc_services.h"

namespace crv::ipc {

using boost::asio::awaitable;

namespace {

constexpr std::uint32_t kMaxRegionSide = 32'768;
constexpr std::size_t kMaxRegionsPerClient = 8;

// Which version of a watched value this connection has pushed; none at the start, so that the
// first passes push the whole state.
template <typename T>
struct Shown {
  const async::WatchReceiver<T>* watch;
  std::optional<std::uint64_t> version;
};

// A race source: the value has a version this connection has not pushed (nullopt once the
// writer has gone).
template <typename T>
struct Unshown {
  using value_type = std::optional<async::Versioned<T>>;
  Shown<T>* shown;

  std::optional<value_type> poll() {
    if (!shown->version) return value_type(shown->watch->get());
    return shown->watch->try_changed(*shown->version);
  }
  awaitable<void> ready() {
    if (shown->version) co_await shown->watch->ready(*shown->version);
  }
};

proto::ViewerInfo viewer_to_proto(const ViewerInfo& viewer) {
  return proto::ViewerInfo{.user_id = viewer.user_id,
                           .display_name = viewer.display_name,
                           .email = viewer.email,
                           .client = viewer.client};
}

// A session without a viewer is pushed without one: the receiver then shows no helper.
std::optional<proto::ViewerInfo> viewer_of(const ActiveSession& session) {
  if (!session.viewer) return std::nullopt;
  return viewer_to_proto(*session.viewer);
}

// A push: id 0. The message is a named local of this coroutine, not a temporary inside the
// co_await expression (g++ 12 may destroy such temporaries twice).
awaitable<Result<void>> push(PipeStream& pipe, proto::IpcBody& body) {
  const proto::IpcMessage message{.id = 0, .body = std::move(body)};
  co_return co_await write_ipc_frame(pipe, message);
}

}  // namespace

RegionList kept_protected_regions(const std::vector<proto::ScreenRect>& regions) {
  RegionList kept;
  for (const auto& r : regions) {
    if (kept.size() == kMaxRegionsPerClient) break;
    const bool sized = r.width >= 1 && r.width <= kMaxRegionSide && r.height >= 1 &&
                       r.height <= kMaxRegionSide;
    if (sized) kept.push_back(ScreenRect{.x = r.x, .y = r.y, .width = r.width, .height = r.height});
  }
  return kept;
}

std::vector<proto::IpcBody> session_push_bodies(const SessionState& state) {
  std::vector<proto::IpcBody> bodies;
  if (state.support) {
    bodies.emplace_back(proto::SupportState{.support_id = state.support->support_id,
                                            .code = state.support->code,
                                            .expires_at = state.support->expires_at,
                                            .connected = state.support->connected});
  }
  proto::ApprovalRequest approval;
  if (state.approval) {
    approval = proto::ApprovalRequest{.session_id = state.approval->session_id,
                                      .viewer = viewer_to_proto(state.approval->viewer),
                                      .mode = static_cast<std::int32_t>(state.approval->mode),
                                      .wanted = to_proto(state.approval->wanted),
                                      .expires_at = state.approval->expires_at};
  }
  bodies.emplace_back(std::move(approval));
  proto::ActiveSessions sessions;
  for (const auto& s : state.sessions) {
    sessions.sessions.push_back(proto::ActiveSession{.session_id = s.session_id,
                                                     .viewer = viewer_of(s),
                                                     .permissions = to_proto(s.permissions),
                                                     .started_at = s.started_at});
  }
  bodies.emplace_back(std::move(sessions));
  return bodies;
}

namespace {

awaitable<proto::IpcBody> ready_reply(proto::IpcBody reply) { co_return reply; }

// Every request that is answered without waiting.
proto::IpcBody answer_at_once(RequestContext& context, const proto::IpcBody& request) {
  AgentState& state = context.state;
  return std::visit(
      [&](const auto& body) -> proto::IpcBody {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, proto::GetStatus>) {
          return status_reply(state);
        } else if constexpr (std::is_same_v<T, proto::ApprovalResponse>) {
          return send_session_command(
              state, session_command::ApprovalAnswer{.session_id = body.session_id,
                                                     .accept = body.accept,
                                                     .granted = from_proto(body.granted)});
        } else if constexpr (std::is_same_v<T, proto::RefreshSupportCode>) {
          return send_session_command(state, session_command::RefreshSupportCode{});
        } else if constexpr (std::is_same_v<T, proto::EndSession>) {
          return send_session_command(state,
                                      session_command::EndSession{.session_id = body.session_id});
        } else if constexpr (std::is_same_v<T, proto::UpdatePermissions>) {
          return send_session_command(
              state, session_command::SetPermissions{.session_id = body.session_id,
                                                     .permissions = from_proto(body.permissions)});
        } else if constexpr (std::is_same_v<T, proto::SetProtectedRegions>) {
          context.regions.set_client_protected_regions(
              context.connection, kept_protected_regions(body.regions),
              context.peer_process ? context.peer_process() : 0);
          return status_reply(state);
        } else if constexpr (std::is_same_v<T, proto::RegisterDevice>) {
          return register_device(state);
        } else if constexpr (std::is_same_v<T, proto::SetCredentials>) {
          return set_credentials(state, body);
        } else if constexpr (std::is_same_v<T, proto::ClearCredentials>) {
          return clear_credentials(state);
        } else if constexpr (std::is_same_v<T, proto::SetPaused>) {
          return set_paused(state, body);
        } else if constexpr (std::is_same_v<T, proto::GetLogs>) {
          return get_logs(body);
        } else if constexpr (std::is_same_v<T, proto::ProveIdentity>) {
          return prove_identity(state, body);
        } else {
          // Replies, pushes, the settings requests and a frame without a body.
          return ipc_error("UNSUPPORTED", kUnsupportedRequest);
        }
      },
      request);
}

}  // namespace

awaitable<proto::IpcBody> answer_request(RequestContext& context, proto::IpcBody request) {
  if (auto refusal = access_refusal(request, context.machine, context.peer_privileged,
                                    context.peer_in_agent_session)) {
    return ready_reply(std::move(*refusal));
  }
  if (auto* check = std::get_if<proto::CheckForUpdate>(&request)) {
    return check_for_update(context.updates, std::move(*check));
  }
  if (auto* install = std::get_if<proto::InstallUpdate>(&request)) {
    return install_update(context.updates, std::move(*install));
  }
  return ready_reply(answer_at_once(context, request));
}

namespace {

// A question about the client, put to the system once, when first needed: the answer does not
// change while the client is connected.
template <typename T, typename Ask>
std::function<T()> asked_once(Ask ask) {
  return [answer = std::optional<T>(), ask = std::move(ask)]() mutable {
    if (!answer) answer = ask();
    return *answer;
  };
}

using Event = std::variant<FrameReader::value_type, Unshown<StatusValue>::value_type,
                           Unshown<SessionState>::value_type>;

// What one connection keeps between passes.
struct Connection {
  std::shared_ptr<PipeStream> pipe;
  Shown<StatusValue> status;
  Shown<SessionState> sessions;
  RequestContext context;
  std::function<void()> frame_arrived;

  // Handles the event a pass chose; a failure ends the connection.
  awaitable<Result<void>> handle(Event& event) {
    switch (event.index()) {
      case 0: {
        auto& frame = std::get<0>(event);
        if (!frame) co_return fail(std::move(frame.error()));
        if (frame_arrived) frame_arrived();
        auto request = proto::decode_ipc_request(frame->bytes);
        // An update request may wait long for its job: the frame is not kept that long.
        *frame = Frame{};
        if (!request) co_return fail(request.error().text());
        // The next pass (a push or the next frame) starts only once this reply is written.
        // The reply body is awaited into a named local, never inside an initializer (g++ 12
        // destroys such temporaries twice).
        auto answering = answer_request(context, std::move(request->body));
        proto::IpcBody body = co_await std::move(answering);
        const proto::IpcMessage reply{.id = request->id, .body = std::move(body)};
        co_return co_await write_ipc_frame(*pipe, reply);
      }
      case 1: {
        auto& value = std::get<1>(event);
        if (!value) co_return fail("channel closed");
        status.version = value->version;
        proto::IpcBody snapshot = to_proto(agent_status_snapshot(value->value));
        co_return co_await push(*pipe, snapshot);
      }
      default: {
        auto& value = std::get<2>(event);
        if (!value) co_return fail("channel closed");
        sessions.version = value->version;
        auto bodies = session_push_bodies(value->value);
        for (auto& body : bodies) {
          if (auto written = co_await push(*pipe, body); !written) co_return written;
        }
        co_return Result<void>();
      }
    }
  }
};

}  // namespace

awaitable<Error> handle_ipc_client(std::shared_ptr<PipeStream> pipe,
                                   std::shared_ptr<AgentState> state, std::uint64_t connection,
                                   UpdateJobs updates, FrameLimits limits,
                                   std::function<void()> frame_arrived) {
  FrameReader reader(pipe, std::move(limits));
  Connection c{
      .pipe = pipe,
      .status = {&state->status, std::nullopt},
      .sessions = {&state->session_state, std::nullopt},
      .context = {.state = *state,
                  .connection = connection,
                  .regions = ProtectedRegions::instance(),
                  .machine = machine_mode(),
                  // A client that cannot be identified is not privileged.
                  .peer_privileged = asked_once<bool>([pipe] {
                    const auto asked = pipe->peer_is_privileged();
                    return asked && *asked;
                  }),
                  // Either session unknown: not the same one.
                  .peer_in_agent_session = asked_once<bool>([pipe] {
                    const auto peer = pipe->peer_session();
                    const auto own = this_process_session();
                    return peer && own && *peer == *own;
                  }),
                  .peer_process = asked_once<std::uint32_t>([pipe] {
                    const auto asked = pipe->peer_process_id();
                    return asked ? *asked : 0u;
                  }),
                  .updates = std::move(updates)},
      .frame_arrived = std::move(frame_arrived),
  };
  for (;;) {
    Event event = co_await async::race(FrameArrived{&reader}, Unshown<StatusValue>{&c.status},
                                       Unshown<SessionState>{&c.sessions});
    if (auto handled = co_await c.handle(event); !handled) co_return std::move(handled.error());
  }
}

}  // namespace crv::ipc
