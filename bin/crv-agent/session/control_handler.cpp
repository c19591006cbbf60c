// The agent's end of the "control" channel: greets the viewer when the channel opens, carries
// out each body the viewer sends within what the session permits at that moment, and turns the
// audio off as soon as the local user withdraws it.
#include "base/async/race.h"
#include "crv-agent/session/session_tasks.h"

namespace crv {
namespace {

// Larger texts are not placed on the clipboard; the watcher reports no more than this either.
constexpr std::size_t kMaxClipboardBytes = 65536;

constexpr std::int32_t kCtrlAltDel = 1;
constexpr std::int32_t kLockWorkstation = 2;

class ControlHandler {
 public:
  explicit ControlHandler(ControlHandlerInputs& in) : in_(in) {}

  boost::asio::awaitable<void> run() {
    auto& events = in_.control_channel->events();
    // Version 0 is the ticket's grant; anything narrower published before the handler started
    // is acted upon at the first pass.
    std::uint64_t seen = 0;
    for (;;) {
      auto next =
          co_await async::race(webrtc::received(events), async::changed(in_.permissions, seen));
      if (next.index() == 1) {
        auto& permissions = std::get<1>(next);
        if (!permissions) co_return;  // the session's writer has gone
        seen = permissions->version;
        on_permissions(permissions->value);
        continue;
      }
      auto& event = std::get<0>(next);
      if (!event) co_return;
      const EffectivePermissions now = in_.permissions.get().value;
      if (std::holds_alternative<webrtc::channel_event::Closed>(*event)) co_return;
      if (std::holds_alternative<webrtc::channel_event::Opened>(*event)) {
        co_await send_monitor_list();
        request_keyframe();
      } else if (auto* message = std::get_if<webrtc::channel_event::Message>(&*event)) {
        auto decoded = proto::decode_data_message(message->data);
        if (decoded) co_await dispatch(decoded->body, now);
      }
    }
  }

 private:
  void on_permissions(const EffectivePermissions& permissions) {
    // Only ever off here: regaining the permission waits for the viewer's next AudioToggle.
    if (!permissions.audio && in_.audio) in_.audio->enabled().store(false);
  }

  boost::asio::awaitable<void> dispatch(const proto::DataBody& body,
                                        const EffectivePermissions& permissions) {
    if (const auto* clip = std::get_if<proto::ClipboardData>(&body)) {
      if (permissions.clipboard && in_.clipboard && clip->text.size() <= kMaxClipboardBytes) {
        (void)in_.clipboard->commands().send(clipboard::ClipboardCommand{clip->text});
      }
    } else if (const auto* select = std::get_if<proto::SelectMonitor>(&body)) {
      // Watching another monitor changes nothing on the desktop, so control is not needed.
      send_media_command(in_.media_commands, media::SelectMonitor{.index = select->id});
    } else if (const auto* toggle = std::get_if<proto::AudioToggle>(&body)) {
      if (in_.audio) in_.audio->enabled().store(toggle->enabled && permissions.audio);
    } else if (const auto* ping = std::get_if<proto::Ping>(&body)) {
      proto::DataBody pong = proto::Pong{.t = ping->t};
      co_await send(std::move(pong));
    } else if (const auto* action = std::get_if<proto::SpecialAction>(&body)) {
      if (permissions.control) special_action(action->kind);
    } else if (std::holds_alternative<proto::RefreshRequest>(body)) {
      co_await send_monitor_list();
      in_.cursor_reset.notify_one();
      request_keyframe();
    } else if (permissions.control) {
      // Input bodies; every other body yields no event.
      if (auto input = input_event_from_message(body)) {
        send_input_event(in_.input_events, std::move(*input));
      }
    }
  }

  void special_action(std::int32_t kind) {
    if (kind == kLockWorkstation && in_.services->lock_workstation) {
      in_.services->lock_workstation();
    } else if (kind == kCtrlAltDel && in_.services->request_ctrl_alt_del) {
      in_.services->request_ctrl_alt_del();
    }
  }

  boost::asio::awaitable<void> send_monitor_list() {
    const capture::MonitorInfo active = in_.active_monitor.get().value;
    proto::DataBody list = build_monitor_list(active, *in_.services);
    co_await send(std::move(list));
  }

  // Waits until the stack has taken the message; a failed send is dropped like any other.
  // Callers pass named values: temporaries inside a co_await expression are not safe with
  // every compiler we build with.
  boost::asio::awaitable<void> send(proto::DataBody body) {
    const proto::DataMessage message{.body = std::move(body)};
    auto bytes = proto::encode_data_message(message);
    (void)co_await in_.control_channel->send(std::move(bytes));
  }

  void request_keyframe() { in_.keyframe_request->store(true); }

  ControlHandlerInputs& in_;
};

}  // namespace

boost::asio::awaitable<void> run_control_handler(ControlHandlerInputs inputs) {
  ControlHandler handler(inputs);
  co_await handler.run();
}

}  // namespace crv
