// The viewer's input on its way to the input worker, and what goes with it: the "input" channel
// reader, the one conversion from a data-channel body to an InputEvent, the worker's waker on
// permission changes, and the forwarder that follows the active monitor.
#include <type_traits>

#include "crv-agent/session/session_tasks.h"

namespace crv {
namespace {

// Bounds of what the input worker is handed; anything beyond is dropped here.
constexpr std::int32_t kFirstButton = 1;  // left
constexpr std::int32_t kLastButton = 5;   // second extra (X2)
constexpr std::uint32_t kMaxScancode = 0xFFFF;
constexpr std::size_t kMaxTextInputBytes = 4096;

proto::Monitor monitor_entry(const capture::MonitorInfo& info) {
  return proto::Monitor{.id = info.index,
                        .name = info.name,
                        .x = info.rect.x,
                        .y = info.rect.y,
                        .width = info.rect.width,
                        .height = info.rect.height,
                        .scale = 1.0f,
                        .primary = info.primary};
}

}  // namespace

void send_input_event(const input::InputSender& events, input::InputEvent event) {
  // The result is dropped: a worker that has gone wants nothing more, and the viewer's excess
  // is its own loss.
  (void)events.send(std::move(event));
}

void send_media_command(const async::ThreadSender<media::MediaCommand>& commands,
                        media::MediaCommand command) {
  auto sender = commands;
  (void)sender.send(std::move(command));
}

std::optional<input::InputEvent> input_event_from_message(const proto::DataBody& body) {
  return std::visit(
      [](const auto& b) -> std::optional<input::InputEvent> {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, proto::PointerMove>) {
          // Positions past 65535 pass unchanged: the worker clamps them.
          return input::PointerMove{.x = b.x, .y = b.y};
        } else if constexpr (std::is_same_v<B, proto::Scroll>) {
          return input::Scroll{.dx = b.dx, .dy = b.dy};
        } else if constexpr (std::is_same_v<B, proto::PointerButton>) {
          if (b.button < kFirstButton || b.button > kLastButton) return std::nullopt;
          return input::PointerButton{.button = static_cast<std::uint8_t>(b.button - kFirstButton),
                                      .down = b.down,
                                      .x = b.x,
                                      .y = b.y};
        } else if constexpr (std::is_same_v<B, proto::Key>) {
          if (b.scancode > kMaxScancode) return std::nullopt;
          return input::Key{.scancode = static_cast<std::uint16_t>(b.scancode),
                            .extended = b.extended,
                            .down = b.down};
        } else if constexpr (std::is_same_v<B, proto::TextInput>) {
          if (b.text.empty() || b.text.size() > kMaxTextInputBytes) return std::nullopt;
          return input::TextInput{.text = b.text};
        } else {
          return std::nullopt;
        }
      },
      body);
}

proto::MonitorList build_monitor_list(const capture::MonitorInfo& active,
                                      const SessionServices& services) {
  proto::MonitorList list{.active_id = active.index};
  std::optional<std::vector<capture::MonitorInfo>> listed;
  if (services.list_monitors) {
    if (auto found = services.list_monitors()) listed = std::move(*found);
  }
  if (!listed) {
    // The viewer still needs something to show: the monitor it is watching.
    list.monitors.push_back(monitor_entry(active));
    return list;
  }
  list.monitors.reserve(listed->size());
  for (const auto& info : *listed) list.monitors.push_back(monitor_entry(info));
  return list;
}

boost::asio::awaitable<void> run_input_channel_reader(InputChannelReaderInputs inputs) {
  auto& events = inputs.input_channel->events();
  for (;;) {
    auto event = co_await events.receive();
    if (!event || std::holds_alternative<webrtc::channel_event::Closed>(*event)) co_return;
    if (std::holds_alternative<webrtc::channel_event::Dropped>(*event)) {
      // A release may have been among what was dropped: let go of all the viewer holds, here in
      // the order of its input. It lets go of something, so it goes whatever the permissions.
      send_input_event(inputs.input_events, input::ReleaseHeld{});
      continue;
    }
    auto* message = std::get_if<webrtc::channel_event::Message>(&*event);
    if (message == nullptr) continue;
    // Read per message, so that a narrowing by the local user stops the very next one.
    if (!inputs.permissions.get().value.control) continue;
    auto decoded = proto::decode_data_message(message->data);
    if (!decoded) continue;
    if (auto input = input_event_from_message(decoded->body)) {
      send_input_event(inputs.input_events, std::move(*input));
    }
  }
}

boost::asio::awaitable<void> run_input_waker(InputWakerInputs inputs) {
  // Version 0 is the ticket's grant: a change published before the waker started wakes at once.
  std::uint64_t seen = 0;
  for (;;) {
    auto changed = co_await inputs.permissions.changed(seen);
    if (!changed) co_return;
    seen = changed->version;
    inputs.input_events.recheck();
  }
}

boost::asio::awaitable<void> run_monitor_forwarder(MonitorForwarderInputs inputs) {
  // The monitor current at start already reached the input worker (its first rectangle) and
  // reaches the viewer when the control channel opens; only later publications are forwarded.
  std::uint64_t seen = inputs.active_monitor.get().version;
  for (;;) {
    auto changed = co_await inputs.active_monitor.changed(seen);
    if (!changed) co_return;
    seen = changed->version;
    const capture::MonitorInfo& monitor = changed->value;
    // The worker maps positions onto the new monitor before the viewer can send any for it.
    send_input_event(inputs.input_events, input::MonitorGeometry{.rect = monitor.rect});
    const proto::DataMessage list{.body = build_monitor_list(monitor, *inputs.services)};
    auto bytes = proto::encode_data_message(list);
    (void)co_await inputs.control_channel->send(std::move(bytes));
  }
}

}  // namespace crv
