#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"
#include "crv-agent/session/session_tasks.h"
#include "webrtc/stack_support.h"

namespace crv {
namespace {

using namespace std::chrono_literals;
using capture::MonitorInfo;

const MonitorInfo kLeft{
    .name = "\\\\.\\DISPLAY1", .rect = {0, 0, 1920, 1080}, .index = 0, .primary = true};
const MonitorInfo kRight{
    .name = "\\\\.\\DISPLAY2", .rect = {1920, 0, 1280, 1024}, .index = 1, .primary = false};

// The viewer's end of "control": it opens the channel and writes to it; `on_send` sees each
// message the handler sends at the moment it is sent.
class ViewerChannel final : public webrtc::DataChannelBase {
 public:
  explicit ViewerChannel(webrtc::ChannelEvents events)
      : DataChannelBase("control", {}, std::move(events)) {}

  boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> data) override {
    if (!open) co_return fail("the data channel is not open");
    if (on_send) on_send();
    sent.push_back(std::move(data));
    co_return Result<void>{};
  }

  bool open = false;
  std::function<void()> on_send;
  std::vector<std::vector<std::uint8_t>> sent;
};

// Everything a handler is handed, with the far ends kept for the test.
struct HandlerRig {
  HandlerRig() {
    auto [events_tx, events_rx] = webrtc::make_channel_events(webrtc::channel_limits({}));
    remote.emplace(std::move(events_tx));
    channel = std::make_shared<ViewerChannel>(std::move(events_rx));
    services.list_monitors = [] {
      return capture::CaptureResult<std::vector<MonitorInfo>>({kLeft, kRight});
    };
    services.lock_workstation = [this] { actions.push_back("lock"); };
    services.request_ctrl_alt_del = [this] { actions.push_back("ctrl-alt-del"); };
  }

  void start() {
    auto [input_tx, input_rx] = input::make_input_queue();
    auto [media_tx, media_rx] = media::make_media_commands();
    input.emplace(std::move(input_rx));
    media.emplace(std::move(media_rx));
    done = async::testing::start(io, run_control_handler({.input_events = std::move(input_tx),
                                                          .media_commands = std::move(media_tx),
                                                          .keyframe_request = keyframe,
                                                          .active_monitor = monitor_in,
                                                          .permissions = permissions_in,
                                                          .cursor_reset = cursor_reset,
                                                          .clipboard = clipboard,
                                                          .audio = audio,
                                                          .control_channel = channel,
                                                          .services = &services}));
    settle();
  }
  void settle() { async::run_until_idle(io); }

  void open() {
    channel->open = true;
    remote->push(webrtc::channel_event::Opened{});
    settle();
  }
  void receive(proto::DataBody body) {
    receive_bytes(proto::encode_data_message({.body = std::move(body)}));
  }
  void receive_bytes(std::vector<std::uint8_t> bytes) {
    remote->push(webrtc::channel_event::Message{.data = std::move(bytes)});
    settle();
  }
  void permit(EffectivePermissions p) {
    permissions->set(p);
    settle();
  }

  // What reached the workers and the machine since the last call, one line each.
  std::vector<std::string> effects() {
    std::vector<std::string> out;
    while (auto item = input->try_receive()) {
      if (std::holds_alternative<input::QueueEnded>(*item)) break;
      const input::InputEvent* e = &std::get<input::InputEvent>(*item);
      if (auto* move = std::get_if<input::PointerMove>(&*e)) {
        out.push_back("move " + std::to_string(move->x) + "," + std::to_string(move->y));
      } else if (auto* button = std::get_if<input::PointerButton>(&*e)) {
        out.push_back("button " + std::to_string(button->button));
      } else {
        out.push_back("input " + std::to_string(e->index()));
      }
    }
    while (auto c = media->try_receive()) {
      if (auto* select = std::get_if<media::SelectMonitor>(&*c)) {
        out.push_back("select " + std::to_string(select->index));
      } else {
        out.push_back("media " + std::to_string(c->index()));
      }
    }
    for (auto& a : actions) out.push_back(a);
    actions.clear();
    return out;
  }

  std::vector<proto::DataBody> sent_bodies() const {
    std::vector<proto::DataBody> out;
    for (const auto& bytes : channel->sent) {
      auto message = proto::decode_data_message(bytes);
      EXPECT_TRUE(message.has_value());
      if (message) out.push_back(message->body);
    }
    return out;
  }

  boost::asio::io_context io;
  std::optional<webrtc::ChannelEventSender> remote;
  std::shared_ptr<ViewerChannel> channel;
  SessionServices services;
  std::vector<std::string> actions;
  media::Flag keyframe = std::make_shared<std::atomic<bool>>(false);
  async::Notify cursor_reset;
  SharedClipboardWatcher clipboard;
  SharedAudioCapture audio;
  std::optional<async::WatchSender<MonitorInfo>> monitor;
  async::WatchReceiver<MonitorInfo> monitor_in = [this] {
    auto [tx, rx] = async::make_watch(kLeft);
    monitor.emplace(std::move(tx));
    return rx;
  }();
  std::optional<async::WatchSender<EffectivePermissions>> permissions;
  async::WatchReceiver<EffectivePermissions> permissions_in = [this] {
    auto [tx, rx] = async::make_watch(EffectivePermissions{true, true, true});
    permissions.emplace(std::move(tx));
    return rx;
  }();
  std::optional<input::InputReceiver> input;
  std::optional<async::ThreadReceiver<media::MediaCommand>> media;
  std::shared_ptr<async::testing::Outcome<void>> done;
};

TEST(ControlHandler, OpenSendsTheMonitorListAndThenAsksForAKeyframe) {
  HandlerRig rig;
  rig.start();
  // Before the channel is open nothing can be answered; the handler goes on.
  rig.receive(proto::Ping{.t = 1});
  EXPECT_TRUE(rig.channel->sent.empty());

  bool keyframe_at_send = true;
  rig.channel->on_send = [&] { keyframe_at_send = rig.keyframe->load(); };
  rig.open();
  const auto sent = rig.sent_bodies();
  ASSERT_EQ(sent.size(), 1u);
  const auto& list = std::get<proto::MonitorList>(sent[0]);
  EXPECT_EQ(list.active_id, 0u);
  EXPECT_EQ(list.monitors.size(), 2u);
  EXPECT_FALSE(keyframe_at_send);
  EXPECT_TRUE(rig.keyframe->load());
  EXPECT_FALSE(rig.done->done);
}

TEST(ControlHandler, BodiesActWithinThePermissionsReadForTheirEvent) {
  constexpr EffectivePermissions kControl{.control = true, .clipboard = true, .audio = true};
  constexpr EffectivePermissions kViewOnly{.control = false, .clipboard = true, .audio = true};
  struct Case {
    EffectivePermissions permissions;
    proto::DataBody body;
    std::vector<std::string> effects;
  };
  const Case cases[] = {
      {kControl, proto::PointerMove{.x = 5, .y = 6}, {"move 5,6"}},
      {kViewOnly, proto::PointerMove{.x = 5, .y = 6}, {}},
      {kControl, proto::PointerButton{.button = 5, .down = true}, {"button 4"}},
      {kViewOnly, proto::Key{.scancode = 30, .down = true}, {}},
      {kControl, proto::Key{.scancode = 0x10000, .down = true}, {}},
      {kViewOnly, proto::SelectMonitor{.id = 1}, {"select 1"}},
      {kViewOnly, proto::SelectMonitor{.id = 99}, {"select 99"}},  // the worker keeps its own
      {kControl, proto::SpecialAction{.kind = 2}, {"lock"}},
      {kControl, proto::SpecialAction{.kind = 1}, {"ctrl-alt-del"}},
      {kControl, proto::SpecialAction{.kind = 3}, {}},
      {kViewOnly, proto::SpecialAction{.kind = 2}, {}},
      {kViewOnly, proto::SpecialAction{.kind = 1}, {}},
      {kControl, proto::AudioToggle{.enabled = true}, {}},  // no audio capture: nothing
      {kControl, proto::StreamSettings{.max_fps = 5}, {}},
      {kControl, proto::Stats{.fps = 5}, {}},
      {kControl, proto::Pong{.t = 5}, {}},
      {kControl, proto::MonitorList{.active_id = 1}, {}},
      {kControl, std::monostate{}, {}},
  };
  HandlerRig rig;
  rig.start();
  rig.open();
  rig.channel->sent.clear();
  for (const auto& c : cases) {
    rig.permit(c.permissions);
    rig.receive(c.body);
    EXPECT_EQ(rig.effects(), c.effects) << "body " << c.body.index();
  }
  EXPECT_TRUE(rig.channel->sent.empty());
  EXPECT_FALSE(rig.done->done);
}

TEST(ControlHandler, PingIsAnsweredWithTheSameT) {
  HandlerRig rig;
  rig.start();
  rig.open();
  rig.channel->sent.clear();
  rig.receive_bytes({0x92, 0x02, 0x05});  // a body longer than the message: dropped
  const std::int64_t stamps[] = {0,
                                 1,
                                 -1,
                                 std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(),
                                 0x0123456789ABCDEF};
  for (auto t : stamps) rig.receive(proto::Ping{.t = t});
  const auto sent = rig.sent_bodies();
  ASSERT_EQ(sent.size(), std::size(stamps));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], proto::DataBody(proto::Pong{.t = stamps[i]}));
  }
}

TEST(ControlHandler, RefreshSendsTheListThenResetsTheCursorThenAsksForAKeyframe) {
  HandlerRig rig;
  rig.services.list_monitors = [] {
    return capture::CaptureResult<std::vector<MonitorInfo>>(
        std::unexpected(capture::CaptureError::os("EnumAdapters1: failed")));
  };
  rig.start();
  rig.open();
  rig.keyframe->store(false);
  rig.channel->sent.clear();
  rig.monitor->set(kRight);

  bool keyframe_at_send = true;
  bool cursor_reset_at_send = true;
  rig.channel->on_send = [&] {
    keyframe_at_send = rig.keyframe->load();
    cursor_reset_at_send = rig.cursor_reset.try_take();
  };
  rig.receive(proto::RefreshRequest{});
  const auto sent = rig.sent_bodies();
  ASSERT_EQ(sent.size(), 1u);
  // Listing failed: the monitor being streamed alone.
  const auto& list = std::get<proto::MonitorList>(sent[0]);
  EXPECT_EQ(list.active_id, 1u);
  ASSERT_EQ(list.monitors.size(), 1u);
  EXPECT_EQ(list.monitors[0].name, "\\\\.\\DISPLAY2");
  EXPECT_FALSE(keyframe_at_send);
  EXPECT_FALSE(cursor_reset_at_send);
  EXPECT_TRUE(rig.cursor_reset.try_take());
  EXPECT_TRUE(rig.keyframe->load());
}

TEST(ControlHandler, ClipboardTextsUpToTheLimitArePassedOnWhilePermitted) {
  struct Case {
    bool clipboard;  // permitted
    std::string text;
    bool passed_on;
  };
  const Case cases[] = {
      {true, std::string(65537, 'a'), false},
      {true, std::string(65536, 'b'), true},
      {true, "", true},
      {false, "not permitted", false},
      {true, "permitted again", true},
  };
  auto [commands_tx, commands_rx] = clipboard::make_clipboard_commands();
  HandlerRig rig;
  rig.clipboard =
      std::make_shared<clipboard::ClipboardWatcher>(std::move(commands_tx), std::thread());
  rig.start();
  rig.open();
  for (const auto& c : cases) {
    rig.permit({.control = true, .clipboard = c.clipboard, .audio = true});
    rig.receive(proto::ClipboardData{.text = c.text});
    auto command = commands_rx.try_receive();
    EXPECT_EQ(command.has_value(), c.passed_on) << c.text.size();
    if (command) {
      EXPECT_EQ(command->text, c.text);
    }
  }
}

TEST(ControlHandler, AudioFollowsTheToggleOnlyWithinThePermission) {
  audio::LoopbackEnvironment no_device;
  no_device.open_source = []() -> Result<std::unique_ptr<audio::LoopbackSource>> {
    return fail("no playback device");
  };
  no_device.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(2ms); };
  auto [packets, packets_rx] = async::make_bounded_queue<audio::AudioPacket>(16);
  auto capture = audio::start_audio_capture(std::move(packets), no_device);
  ASSERT_TRUE(capture.has_value());
  HandlerRig rig;
  rig.audio = std::make_shared<audio::AudioCapture>(std::move(*capture));
  auto enabled = [&] { return rig.audio->enabled().load(); };

  // Withdrawn before the handler started: off as soon as it runs.
  rig.permissions->set({.control = true, .clipboard = true, .audio = false});
  rig.start();
  EXPECT_FALSE(enabled());
  rig.open();
  rig.receive(proto::AudioToggle{.enabled = true});
  EXPECT_FALSE(enabled());

  rig.permit({.control = true, .clipboard = true, .audio = true});
  EXPECT_FALSE(enabled());  // granting again waits for the viewer
  rig.receive(proto::AudioToggle{.enabled = true});
  EXPECT_TRUE(enabled());
  rig.receive(proto::AudioToggle{.enabled = false});
  EXPECT_FALSE(enabled());
  rig.receive(proto::AudioToggle{.enabled = true});
  EXPECT_TRUE(enabled());

  // Withdrawn mid-session with no message from the viewer: off at once.
  rig.permit({.control = true, .clipboard = true, .audio = false});
  EXPECT_FALSE(enabled());
}

TEST(ControlHandler, EndsWhenTheChannelClosesItsEventsEndOrThePermissionsWriterGoes) {
  const std::function<void(HandlerRig&)> endings[] = {
      [](HandlerRig& rig) { rig.remote->push(webrtc::channel_event::Closed{}); },
      [](HandlerRig& rig) { rig.remote.reset(); },
      [](HandlerRig& rig) { rig.permissions.reset(); },
  };
  for (std::size_t i = 0; i < std::size(endings); ++i) {
    HandlerRig rig;
    rig.start();
    rig.open();
    endings[i](rig);
    rig.settle();
    EXPECT_TRUE(rig.done->done) << i;
    // Its ends of the worker queues went with it.
    EXPECT_TRUE(std::holds_alternative<input::QueueEnded>(*rig.input->try_receive())) << i;
    EXPECT_EQ(rig.media->try_receive().error(), async::RecvError::closed) << i;
  }
}

}  // namespace
}  // namespace crv
