#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"
#include "crv-agent/session/session_tasks.h"
#include "webrtc/stack_support.h"

namespace crv {
namespace {

using capture::MonitorInfo;

// One line per event, so that tables can say what the worker must receive.
std::string show(const input::InputEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, input::PointerMove>) {
          return "move " + std::to_string(e.x) + "," + std::to_string(e.y);
        } else if constexpr (std::is_same_v<E, input::PointerButton>) {
          return "button " + std::to_string(e.button) + (e.down ? " down " : " up ") +
                 std::to_string(e.x) + "," + std::to_string(e.y);
        } else if constexpr (std::is_same_v<E, input::Scroll>) {
          return "scroll " + std::to_string(e.dx) + "," + std::to_string(e.dy);
        } else if constexpr (std::is_same_v<E, input::Key>) {
          return "key " + std::to_string(e.scancode) + (e.extended ? " ext" : "") +
                 (e.down ? " down" : " up");
        } else if constexpr (std::is_same_v<E, input::TextInput>) {
          return "text " + std::to_string(e.text.size()) + "B " + e.text.substr(0, 4);
        } else if constexpr (std::is_same_v<E, input::ReleaseHeld>) {
          return "release all";
        } else {
          return "geometry " + std::to_string(e.rect.x) + "," + std::to_string(e.rect.y) + " " +
                 std::to_string(e.rect.width) + "x" + std::to_string(e.rect.height);
        }
      },
      event);
}

std::vector<std::string> drain_events(input::InputReceiver& events) {
  std::vector<std::string> out;
  while (auto item = events.try_receive()) {
    if (auto* event = std::get_if<input::InputEvent>(&*item)) {
      out.push_back(show(*event));
    } else if (std::holds_alternative<input::QueueEnded>(*item)) {
      break;
    }
  }
  return out;
}

std::vector<std::uint8_t> wire(proto::DataBody body) {
  return proto::encode_data_message({.body = std::move(body)});
}

// A data channel whose remote end the test plays; `on_send` sees each message as it is sent.
class TestChannel final : public webrtc::DataChannelBase {
 public:
  static std::shared_ptr<TestChannel> make(const char* label) {
    auto [sender, receiver] = webrtc::make_channel_events(webrtc::channel_limits({}));
    auto channel = std::make_shared<TestChannel>(label, std::move(receiver));
    channel->remote = std::move(sender);
    return channel;
  }
  TestChannel(const char* label, webrtc::ChannelEvents events)
      : DataChannelBase(label, {}, std::move(events)) {}

  boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> data) override {
    if (on_send) on_send(data);
    if (!open) co_return fail("the data channel is not open");
    sent.push_back(std::move(data));
    co_return Result<void>{};
  }

  void message(proto::DataBody body) {
    remote.push(webrtc::channel_event::Message{.data = wire(std::move(body))});
  }
  void bytes(std::vector<std::uint8_t> data) {
    remote.push(webrtc::channel_event::Message{.data = std::move(data)});
  }

  webrtc::ChannelEventSender remote;
  bool open = true;
  std::function<void(const std::vector<std::uint8_t>&)> on_send;
  std::vector<std::vector<std::uint8_t>> sent;
};

proto::MonitorList sent_list(const std::vector<std::uint8_t>& bytes) {
  auto message = proto::decode_data_message(bytes);
  EXPECT_TRUE(message && std::holds_alternative<proto::MonitorList>(message->body));
  if (!message || !std::holds_alternative<proto::MonitorList>(message->body)) return {};
  return std::get<proto::MonitorList>(message->body);
}

const MonitorInfo kLeftScreen{
    .name = "\\\\.\\DISPLAY1", .rect = {0, 0, 1920, 1080}, .index = 0, .primary = true};
const MonitorInfo kRightScreen{
    .name = "\\\\.\\DISPLAY2", .rect = {1920, -120, 2560, 1440}, .index = 1, .primary = false};

TEST(InputChannel, InputBodiesBecomeEventsWithinTheirRanges) {
  struct Case {
    proto::DataBody body;
    const char* expected;  // none: no event
  };
  const Case cases[] = {
      {proto::PointerMove{.x = 70000, .y = 5}, "move 70000,5"},  // the worker clamps
      {proto::Scroll{.dx = -1, .dy = 120}, "scroll -1,120"},
      {proto::PointerButton{.button = 0, .down = true, .x = 1, .y = 2}, nullptr},
      {proto::PointerButton{.button = 1, .down = true, .x = 1, .y = 2}, "button 0 down 1,2"},
      {proto::PointerButton{.button = 5, .down = false, .x = 3, .y = 4}, "button 4 up 3,4"},
      {proto::PointerButton{.button = 6, .down = true}, nullptr},
      {proto::PointerButton{.button = -1, .down = true}, nullptr},
      {proto::Key{.scancode = 0xFFFF, .extended = true, .down = true}, "key 65535 ext down"},
      {proto::Key{.scancode = 0x10000, .down = true}, nullptr},
      {proto::Key{.scancode = 0x1001E, .down = true}, nullptr},  // not its low 16 bits
      {proto::TextInput{.text = ""}, nullptr},
      {proto::TextInput{.text = "\xC3\xA9"}, "text 2B \xC3\xA9"},
      {proto::TextInput{.text = std::string(4096, 'a')}, "text 4096B aaaa"},
      {proto::TextInput{.text = std::string(4097, 'a')}, nullptr},
      {proto::ClipboardData{.text = "x"}, nullptr},
      {proto::SelectMonitor{.id = 1}, nullptr},
      {proto::Ping{.t = 1}, nullptr},
      {proto::CursorPosition{.x = 1, .y = 1, .visible = true}, nullptr},
      {std::monostate{}, nullptr},
  };
  for (const auto& c : cases) {
    const auto event = input_event_from_message(c.body);
    if (c.expected) {
      ASSERT_TRUE(event.has_value()) << c.expected;
      EXPECT_EQ(show(*event), c.expected);
    } else {
      EXPECT_FALSE(event.has_value()) << "body " << c.body.index() << ": " << show(*event);
    }
  }
}

TEST(InputChannel, MonitorListNamesEveryListedOutputOrTheActiveOneAlone) {
  const proto::Monitor left{.id = 0,
                            .name = "\\\\.\\DISPLAY1",
                            .x = 0,
                            .y = 0,
                            .width = 1920,
                            .height = 1080,
                            .scale = 1.0f,
                            .primary = true};
  const proto::Monitor right{.id = 1,
                             .name = "\\\\.\\DISPLAY2",
                             .x = 1920,
                             .y = -120,
                             .width = 2560,
                             .height = 1440,
                             .scale = 1.0f,
                             .primary = false};
  using Listed = capture::CaptureResult<std::vector<MonitorInfo>>;
  struct Case {
    const char* what;
    Listed listed;
    proto::MonitorList expected;
  };
  const Case cases[] = {
      {"listed", Listed({kLeftScreen, kRightScreen}), {.monitors = {left, right}, .active_id = 1}},
      {"listing failed",
       std::unexpected(capture::CaptureError::os("EnumOutputs: failed")),
       {.monitors = {right}, .active_id = 1}},
      {"nothing listed", Listed({}), {.monitors = {}, .active_id = 1}},
  };
  for (const auto& c : cases) {
    SessionServices services;
    services.list_monitors = [&c] { return c.listed; };
    EXPECT_EQ(build_monitor_list(kRightScreen, services), c.expected) << c.what;
  }
}

// The reader on a channel the test plays, with control permitted at start.
struct ReaderRig {
  ReaderRig() {
    auto [tx, rx] = input::make_input_queue();
    events.emplace(std::move(rx));
    done = async::testing::start(io, run_input_channel_reader({.input_events = std::move(tx),
                                                               .input_channel = channel,
                                                               .permissions = permissions_in}));
    settle();
  }
  void settle() { async::run_until_idle(io); }
  void set_control(bool control) {
    permissions.set({.control = control, .clipboard = true, .audio = true});
  }

  boost::asio::io_context io;
  std::shared_ptr<TestChannel> channel = TestChannel::make("input");
  async::WatchSender<EffectivePermissions> permissions;
  async::WatchReceiver<EffectivePermissions> permissions_in = [this] {
    auto [tx, rx] = async::make_watch(EffectivePermissions{true, true, true});
    permissions = std::move(tx);
    return rx;
  }();
  std::optional<input::InputReceiver> events;
  std::shared_ptr<async::testing::Outcome<void>> done;
};

TEST(InputChannel, ControlIsReadForEveryMessage) {
  ReaderRig rig;
  auto& channel = rig.channel;
  channel->message(proto::PointerMove{.x = 1, .y = 1});
  rig.settle();
  EXPECT_EQ(drain_events(*rig.events), (std::vector<std::string>{"move 1,1"}));
  rig.set_control(false);
  channel->message(proto::PointerMove{.x = 2, .y = 2});
  channel->message(proto::Key{.scancode = 30, .down = true});
  rig.settle();
  EXPECT_TRUE(drain_events(*rig.events).empty());
  rig.set_control(true);
  channel->message(proto::PointerMove{.x = 3, .y = 3});
  rig.settle();
  EXPECT_EQ(drain_events(*rig.events), (std::vector<std::string>{"move 3,3"}));
  EXPECT_FALSE(rig.done->done);
}

TEST(InputChannel, MessagesDroppedOnTheWayReleaseWhatTheViewerHoldsInTheirPlace) {
  ReaderRig rig;
  auto& channel = rig.channel;
  channel->message(proto::Key{.scancode = 42, .down = true});
  channel->remote.push(webrtc::channel_event::Dropped{});
  channel->message(proto::PointerMove{.x = 2, .y = 2});
  rig.settle();
  EXPECT_EQ(drain_events(*rig.events),
            (std::vector<std::string>{"key 42 down", "release all", "move 2,2"}));
  rig.set_control(false);  // it lets go of something: control is not needed
  channel->remote.push(webrtc::channel_event::Dropped{});
  rig.settle();
  EXPECT_EQ(drain_events(*rig.events), (std::vector<std::string>{"release all"}));
}

TEST(InputChannel, EveryPermissionChangeWakesTheInputWorkerWhateverTheChannelsDo) {
  boost::asio::io_context io;
  auto [permissions, permissions_in] = async::make_watch(EffectivePermissions{true, true, true});
  permissions.set({.control = false, .clipboard = true, .audio = true});
  auto [tx, events] = input::make_input_queue();
  auto done = async::testing::start(
      io,
      run_input_waker({.input_events = std::move(tx), .permissions = std::move(permissions_in)}));
  async::run_until_idle(io);
  const auto woken = [&] {
    auto item = events.try_receive();
    return item && std::holds_alternative<input::Recheck>(*item);
  };
  EXPECT_TRUE(woken()) << "narrowed before the waker started";
  EXPECT_FALSE(woken());
  for (const bool control : {true, false, true}) {
    permissions.set({.control = control, .clipboard = true, .audio = true});
    async::run_until_idle(io);
    EXPECT_TRUE(woken()) << control;
  }
  permissions.close();
  async::run_until_idle(io);
  EXPECT_TRUE(done->done);
}

TEST(InputChannel, OnlyInputBodiesReachTheWorker) {
  ReaderRig rig;
  auto& channel = rig.channel;
  channel->remote.push(webrtc::channel_event::Opened{});
  channel->bytes({0x08, 0x01, 0x52});  // cut off inside a body
  channel->bytes({0x0A, 0x00});        // seq with the wrong wire type
  channel->message(std::monostate{});
  channel->message(proto::Ping{.t = 7});
  channel->message(proto::SelectMonitor{.id = 1});
  channel->message(proto::ClipboardData{.text = "x"});
  channel->remote.push(webrtc::channel_event::Error{"sctp"});
  channel->remote.push(webrtc::channel_event::Message{
      .data = wire(proto::Scroll{.dx = 0, .dy = -120}), .is_string = true});
  rig.settle();
  EXPECT_EQ(drain_events(*rig.events), std::vector<std::string>{"scroll 0,-120"});
  EXPECT_TRUE(channel->sent.empty());
  EXPECT_FALSE(rig.done->done);
}

TEST(InputChannel, ReaderEndsWhenTheChannelClosesOrItsEventsEnd) {
  {
    ReaderRig rig;
    rig.channel->remote.push(webrtc::channel_event::Closed{});
    rig.channel->message(proto::PointerMove{.x = 1, .y = 1});  // after the close: never read
    rig.settle();
    EXPECT_TRUE(rig.done->done);
    EXPECT_TRUE(drain_events(*rig.events).empty());
    // Ending released the reader's sender: the worker's queue is closed.
    EXPECT_TRUE(std::holds_alternative<input::QueueEnded>(*rig.events->try_receive()));
  }
  {
    ReaderRig rig;
    rig.channel->remote.close();
    rig.settle();
    EXPECT_TRUE(rig.done->done);
  }
}

class MonitorForwarderTest : public ::testing::Test {
 protected:
  MonitorForwarderTest() {
    auto [tx, rx] = input::make_input_queue();
    events.emplace(std::move(rx));
    services.list_monitors = [] {
      return capture::CaptureResult<std::vector<MonitorInfo>>({kLeftScreen, kRightScreen});
    };
    done = async::testing::start(io, run_monitor_forwarder({.input_events = std::move(tx),
                                                            .control_channel = channel,
                                                            .active_monitor = monitor_in,
                                                            .services = &services}));
    async::run_until_idle(io);
  }

  boost::asio::io_context io;
  SessionServices services;
  std::shared_ptr<TestChannel> channel = TestChannel::make("control");
  std::optional<async::WatchSender<MonitorInfo>> monitor;
  async::WatchReceiver<MonitorInfo> monitor_in = [this] {
    auto [tx, rx] = async::make_watch(kLeftScreen);
    monitor.emplace(std::move(tx));
    return rx;
  }();
  std::optional<input::InputReceiver> events;
  std::shared_ptr<async::testing::Outcome<void>> done;
};

TEST_F(MonitorForwarderTest, GeometryReachesTheWorkerBeforeTheViewerGetsTheList) {
  std::vector<std::string> queued_at_send;
  channel->on_send = [&](const std::vector<std::uint8_t>&) {
    for (auto& e : drain_events(*events)) queued_at_send.push_back(e);
    queued_at_send.push_back("list");
  };
  EXPECT_TRUE(channel->sent.empty());  // the monitor at start is not forwarded

  monitor->set(kRightScreen);
  async::run_until_idle(io);
  EXPECT_EQ(queued_at_send, (std::vector<std::string>{"geometry 1920,-120 2560x1440", "list"}));
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(sent_list(channel->sent[0]).active_id, 1u);
  EXPECT_EQ(sent_list(channel->sent[0]).monitors.size(), 2u);
}

TEST_F(MonitorForwarderTest, EveryPublicationCountsButABurstIsForwardedOnce) {
  monitor->set(kLeftScreen);  // the same monitor again, from a restarted capture thread
  async::run_until_idle(io);
  monitor->set(kRightScreen);
  monitor->set(kLeftScreen);
  monitor->set(kRightScreen);
  async::run_until_idle(io);
  EXPECT_EQ(drain_events(*events),
            (std::vector<std::string>{"geometry 0,0 1920x1080", "geometry 1920,-120 2560x1440"}));
  ASSERT_EQ(channel->sent.size(), 2u);
  EXPECT_EQ(sent_list(channel->sent[0]).active_id, 0u);
  EXPECT_EQ(sent_list(channel->sent[1]).active_id, 1u);
}

TEST_F(MonitorForwarderTest, AFailedSendIsDroppedAndTheTaskEndsWithThePublisher) {
  channel->open = false;
  monitor->set(kRightScreen);
  async::run_until_idle(io);
  channel->open = true;
  monitor->set(kLeftScreen);
  async::run_until_idle(io);
  EXPECT_EQ(drain_events(*events).size(), 2u);
  ASSERT_EQ(channel->sent.size(), 1u);
  EXPECT_EQ(sent_list(channel->sent[0]).active_id, 0u);

  EXPECT_FALSE(done->done);
  monitor.reset();
  async::run_until_idle(io);
  EXPECT_TRUE(done->done);
}

}  // namespace
}  // namespace crv
