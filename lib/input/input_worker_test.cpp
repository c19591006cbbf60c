#include "input/input_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/thread.h"
#include "input/input_injector.h"
#include "input/input_test_support.h"
#include "input/recording_input_sink.h"

namespace crv::input {
namespace {

using namespace std::chrono_literals;
using capture::DesktopSwitch;
using capture::MonitorRect;
using Call = InputRecording::Call;
using testing::HeldSink;
using testing::key_rec;
using testing::mouse_rec;
using SwitchResult = std::expected<DesktopSwitch, std::string>;

constexpr MonitorRect kMonitor{0, 0, 1920, 1080};
constexpr std::uint32_t kMove = 0xC001;

InputRecord move_to(std::int32_t dx, std::int32_t dy) { return MouseRecord{dx, dy, 0, kMove}; }
// The move to normalised (x, y) on kMonitor, which is also the whole virtual screen.
InputRecord move_at(std::uint32_t x, std::uint32_t y) {
  return absolute_move_record({0, 0, 1920, 1080}, kMonitor, x, y);
}

// Runs the worker on the test thread over a recording sink: the events are queued, the queue
// closed, and the worker returns once it has handled them and released what it held.
class WorkerTest : public ::testing::Test {
 protected:
  void run(std::vector<InputEvent> events) {
    // Room for every event: these cases are about handling, not the queue's bound.
    auto [sender, receiver] = make_input_queue(events.size() + 1);
    for (auto& e : events) sender.send(std::move(e));
    sender.close();
    run_input_worker(std::move(receiver), regions_, kMonitor, {}, platform());
  }

  InputWorkerPlatform platform() {
    InputWorkerPlatform p;
    p.make_sink = [this] { return InputRecording::sink(recording_); };
    p.switch_desktop = [] { return SwitchResult(DesktopSwitch{}); };
    p.clock = clock_;
    return p;
  }

  std::shared_ptr<InputRecording> recording_ =
      std::make_shared<InputRecording>(VirtualScreen{0, 0, 1920, 1080});
  ipc::ProtectedRegions regions_;
  std::shared_ptr<async::FakeClock> clock_ = std::make_shared<async::FakeClock>();
  testing::LogCapture logs_;
};

TEST_F(WorkerTest, APressOnAProtectedRectangleIsDroppedItsReleaseIsNot) {
  regions_.set_client_protected_regions(1, {{100, 100, 200, 100}});
  run({PointerButton{0, true, 5089, 9111}, PointerButton{0, false, 5089, 9111},
       PointerButton{1, true, 1000, 1000}});
  // (5089, 9111) is pixel (149, 150), inside: every move goes to (149, 200) below it.
  EXPECT_EQ(recording_->calls(), (std::vector<Call>{
                                     {move_at(5089, 12148)},
                                     {move_at(5089, 12148)},
                                     {mouse_rec(0, 0x0004)},
                                     {move_at(1000, 1000)},
                                     {mouse_rec(0, 0x0008)},
                                     {mouse_rec(0, 0x0010)},  // released at the end
                                 }));
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{
                               "INFO crv_input::sendinput: releasing held keys/buttons count=1"});
}

TEST_F(WorkerTest, EverythingHeldIsReleasedInOneCallAtTheEnd) {
  run({Key{0x2A, false, true}, PointerButton{0, true, 0, 0}, Key{0x1E, false, true},
       Key{0x1E, false, false}});
  EXPECT_EQ(recording_->calls().back(), (Call{key_rec(0x2A, 0x000A), mouse_rec(0, 0x0004)}));
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{
                               "INFO crv_input::sendinput: releasing held keys/buttons count=2"});
}

TEST_F(WorkerTest, HeldInputIsReleasedWhenTheWorkerEndsByAnException) {
  recording_->set_answer([](std::span<const InputRecord> records) -> std::uint32_t {
    if (std::holds_alternative<KeyboardRecord>(records[0]) &&
        std::get<KeyboardRecord>(records[0]).flags == 0x0004) {
      throw std::runtime_error("sink broke");
    }
    return static_cast<std::uint32_t>(records.size());
  });
  EXPECT_THROW(run({Key{0x1D, true, true}, TextInput{"x"}, Key{0x2A, false, true}}),
               std::runtime_error);
  EXPECT_EQ(recording_->calls().back(), (Call{key_rec(0x1D, 0x000B)}));
}

TEST_F(WorkerTest, AFailedMoveDropsTheButtonEvent) {
  recording_->set_answer([](std::span<const InputRecord> records) -> std::uint32_t {
    return std::get<MouseRecord>(records[0]).flags == kMove ? 0 : 1;
  });
  run({PointerButton{2, true, 10, 10}, PointerMove{20, 20}});
  EXPECT_EQ(recording_->calls(), (std::vector<Call>{{move_at(10, 10)}, {move_at(20, 20)}}));
  EXPECT_EQ(
      logs_.lines(),
      (std::vector<std::string>{
          "WARN crv_agent::input: input injection failed error=\"SendInput injected 0/1 events\"",
          "WARN crv_agent::input: input injection failed error=\"SendInput injected 0/1 events\"",
      }));
}

TEST_F(WorkerTest, AFailedReleaseAtTheEndIsReported) {
  recording_->set_answer([](std::span<const InputRecord> records) -> std::uint32_t {
    return records.size() > 1 ? 1 : static_cast<std::uint32_t>(records.size());
  });
  run({Key{0x2A, false, true}, Key{0x38, false, true}});
  EXPECT_EQ(logs_.lines().back(),
            "WARN crv_agent::input: releasing held input failed error=\"SendInput injected 1/2 "
            "events\"");
}

TEST_F(WorkerTest, MonitorGeometryMovesLaterPositions) {
  recording_->set_screen({-1920, 0, 3840, 1080});
  run({PointerMove{0, 0}, MonitorGeometry{{-1920, 0, 1920, 1080}}, PointerMove{0, 0},
       MonitorGeometry{{-1920, 0, 1, 1}}, PointerMove{65535, 65535}});
  EXPECT_EQ(recording_->calls(),
            (std::vector<Call>{{move_to(32768, 0)}, {move_to(0, 0)}, {move_to(0, 0)}}));
}

TEST_F(WorkerTest, OddInputIsHandledQuietlyAndLeavesNothingHeld) {
  run({PointerMove{70000, 4294967295u}, PointerButton{0, true, 99999, 99999},
       PointerButton{0, false, 99999, 99999}, Key{0x1E, false, false}, Scroll{0, 0},
       TextInput{"\xED\xA0\xBD\xFF"}, TextInput{std::string(4097, 'y')},
       MonitorGeometry{{0, 0, 0, 1}}, PointerButton{3, true, 65535, 0},
       PointerButton{3, false, 65535, 0}});
  const std::vector<Call> calls = recording_->calls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0], (Call{move_at(65535, 65535)}));
  EXPECT_EQ(calls[5], (Call{key_rec(0x1E, 0x000A)}));
  EXPECT_EQ(calls[6].size(), 8u);  // four U+FFFD
  EXPECT_EQ(calls[7].size(), 2u * 4097);
  EXPECT_EQ(calls[8], (Call{move_to(0, 0)}));  // a monitor of no width: its first column
  EXPECT_EQ(calls[11], (Call{mouse_rec(1, 0x0100)}));
  EXPECT_TRUE(logs_.lines().empty());  // no warning, and nothing left to release
}

TEST_F(WorkerTest, KeysAndTextAreHeldBackWhileTheReceiversWindowHasTheFocus) {
  // Process 4242 reported regions: its windows are the receiver's. The foreground chain names
  // the window's process first, then the processes that started it.
  regions_.set_client_protected_regions(1, {}, 4242);
  struct Case {
    std::vector<std::uint32_t> foreground;
    bool held_back;
  };
  const Case cases[] = {
      {{}, false},           // the system cannot tell
      {{77, 1}, false},      // someone else's window
      {{4242}, true},        // the receiver's own window
      {{9001, 4242}, true},  // a window of a process the receiver started (its browser)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.foreground.size());
    recording_ = std::make_shared<InputRecording>(VirtualScreen{0, 0, 1920, 1080});
    recording_->set_foreground_processes(c.foreground);
    run({PointerButton{0, true, 0, 0}, Key{0x2A, false, true}, TextInput{"x"},
         Key{0x39, false, true}, Key{0x39, false, false}, PointerMove{10, 10}});
    const std::vector<Call> calls = recording_->calls();
    if (c.held_back) {
      // The pointer still goes; the button held is let go at the first key, nothing is typed.
      EXPECT_EQ(
          calls,
          (std::vector<Call>{
              {move_at(0, 0)}, {mouse_rec(0, 0x0002)}, {mouse_rec(0, 0x0004)}, {move_at(10, 10)}}));
    } else {
      ASSERT_EQ(calls.size(), 8u);
      EXPECT_EQ(calls[2], (Call{key_rec(0x2A, 0x0008)}));
      EXPECT_EQ(calls.back(), (Call{key_rec(0x2A, 0x000A), mouse_rec(0, 0x0004)}));
    }
  }
  regions_.set_client_protected_regions(1, {});  // the client left: its process is no longer ours
  recording_ = std::make_shared<InputRecording>(VirtualScreen{0, 0, 1920, 1080});
  recording_->set_foreground_processes({4242});
  run({Key{0x39, false, true}});
  EXPECT_EQ(recording_->calls().front(), (Call{key_rec(0x39, 0x0008)}));
}

// The real thread with a permit the test turns off, as the local user does. Taking control away
// counts a withdrawal, as the session's permission watch counts them.
class WithdrawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InputWorkerPlatform platform;
    platform.make_sink = [this] { return InputRecording::sink(recording_); };
    platform.switch_desktop = [] { return SwitchResult(DesktopSwitch{}); };
    platform.clock = std::make_shared<async::FakeClock>();
    auto started = start_input_worker(
        kMonitor,
        [this] {
          return InputControl{control_.load(), withdrawals_.load()};
        },
        platform);
    ASSERT_TRUE(started) << started.error().chain();
    worker_.emplace(std::move(*started));
  }
  void TearDown() override { held_.let_go(); }

  void set_control(bool permitted) {
    if (!permitted && control_.load()) ++withdrawals_;
    control_ = permitted;
  }

  std::vector<Call> calls_after(std::size_t n) {
    EXPECT_TRUE(recording_->wait_for_calls(n));
    return recording_->calls();
  }

  std::shared_ptr<InputRecording> recording_ =
      std::make_shared<InputRecording>(VirtualScreen{0, 0, 1920, 1080});
  HeldSink held_{*recording_};
  std::atomic<bool> control_ = true;
  std::atomic<std::uint64_t> withdrawals_ = 0;
  std::optional<InputWorker> worker_;
  testing::LogCapture logs_;
};

TEST_F(WithdrawnTest, HeldKeysAndButtonsAreReleasedAsSoonAsControlGoesAndOnEveryLaterLook) {
  auto& events = worker_->events;
  events.send(Key{0x2A, false, true});
  events.send(PointerButton{0, true, 0, 0});
  EXPECT_EQ(calls_after(3).size(), 3u);  // Shift, the move, the press

  set_control(false);
  events.recheck();  // no more input comes: the wake alone lets go
  const std::vector<Call> calls = calls_after(4);
  EXPECT_EQ(calls.back(), (Call{key_rec(0x2A, 0x000A), mouse_rec(0, 0x0004)}));

  set_control(true);
  events.send(Key{0x1E, false, true});
  EXPECT_EQ(calls_after(5).back(), (Call{key_rec(0x1E, 0x0008)}));
  set_control(false);
  events.recheck();
  EXPECT_EQ(calls_after(6).back(), (Call{key_rec(0x1E, 0x000A)}));
  events.recheck();  // a later narrowing with nothing held injects nothing
  worker_.reset();
  EXPECT_EQ(recording_->calls().size(), 6u);
}

TEST_F(WithdrawnTest, NothingQueuedBeforeANarrowingIsInjectedAfterIt) {
  struct Case {
    const char* name;
    std::function<void()> narrow;
  };
  const Case cases[] = {
      {"withdrawn", [this] { set_control(false); }},
      {"withdrawn and given back before the worker looks",
       [this] {
         set_control(false);
         set_control(true);
       }},
  };
  auto& events = worker_->events;
  std::size_t calls = 0;
  int entered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_control(true);
    events.send(Key{0x2A, false, true});
    calls_after(++calls);
    held_.hold();
    events.send(PointerMove{1, 1});
    held_.wait_entered(entered += 2);  // the worker is inside this move's injection
    // The backlog: every kind of input, more than the queue holds.
    for (std::uint32_t i = 0; i < 2 * kInputQueueCapacity; ++i) {
      events.send(PointerMove{i, i});
      events.send(Scroll{0, 120});
      events.send(Key{0x1E, false, (i % 2) == 0});
    }
    c.narrow();  // no wake: the look before the next injection must see it
    held_.let_go();
    calls += 2;
    EXPECT_EQ(calls_after(calls).back(), (Call{key_rec(0x2A, 0x000A)}))
        << "the backlog is discarded, what was held let go";
    ++entered;
  }
  set_control(true);
  events.send(Key{0x30, false, true});  // input after the narrowing goes through
  EXPECT_EQ(calls_after(++calls).back(), (Call{key_rec(0x30, 0x0008)}));
  worker_.reset();
  EXPECT_EQ(recording_->calls().size(), calls + 1);  // and its release at the end
}

TEST_F(WithdrawnTest, DroppingTheHandleEndsTheWorkerWithoutInjectingItsBacklog) {
  auto& events = worker_->events;
  events.send(Key{0x2A, false, true});
  calls_after(1);
  held_.hold();
  events.send(PointerMove{1, 1});
  held_.wait_entered(2);
  InputSender task_sender = events;  // a session task's, still open at the end
  for (std::uint32_t i = 0; i < 1000; ++i) {
    task_sender.send(PointerMove{i, i});
    task_sender.send(Scroll{0, 120});
  }
  std::thread end([this] { worker_.reset(); });  // ends as the session does, then joins
  // The shut happens before the join waits: later sends are refused at once. (Only a release is
  // always taken before that: anything else may also be refused for want of room.)
  while (task_sender.send(Key{0x30, false, false})) std::this_thread::yield();
  held_.let_go();
  end.join();
  EXPECT_EQ(recording_->calls(),
            (std::vector<Call>{{key_rec(0x2A, 0x0008)}, {move_at(1, 1)}, {key_rec(0x2A, 0x000A)}}));
}

TEST(FollowInputDesktop, LogsEachDistinctErrorOnceAndEverySwitch) {
  struct Step {
    SwitchResult result;
    const char* logged;  // null: nothing
  };
  const auto err = [](const char* text) { return SwitchResult(std::unexpected(text)); };
  const Step steps[] = {
      {err("OpenInputDesktop: denied"),
       "WARN crv_agent::input: input cannot follow the desktop error=\"OpenInputDesktop: denied\""},
      {err("OpenInputDesktop: denied"), nullptr},
      {DesktopSwitch{}, nullptr},
      {err("OpenInputDesktop: denied"), nullptr},  // not switching keeps the error in mind
      {err("SetThreadDesktop(Winlogon): denied"),
       "WARN crv_agent::input: input cannot follow the desktop "
       "error=\"SetThreadDesktop(Winlogon): denied\""},
      {DesktopSwitch{DesktopSwitch::Kind::Switched, "Winlogon"},
       "INFO crv_agent::input: input follows the desktop desktop=\"Winlogon\""},
      {err("SetThreadDesktop(Winlogon): denied"),
       "WARN crv_agent::input: input cannot follow the desktop "
       "error=\"SetThreadDesktop(Winlogon): denied\""},
  };
  std::optional<std::string> last_error;
  for (const Step& step : steps) {
    testing::LogCapture logs;
    follow_input_desktop([&] { return step.result; }, last_error);
    EXPECT_EQ(logs.lines(),
              step.logged ? std::vector<std::string>{step.logged} : std::vector<std::string>{});
  }
}

// The real thread: its name, and the desktop checks while events arrive.
TEST(InputWorkerThread, RunsAsCrvInputAndChecksTheDesktopEvery250ms) {
  auto recording = std::make_shared<InputRecording>();
  auto clock = std::make_shared<async::FakeClock>();
  std::atomic<int> checks = 0;
  std::mutex name_mutex;
  std::string thread_name;
  InputWorkerPlatform platform;
  platform.make_sink = [&] {
    std::lock_guard lock(name_mutex);
    thread_name = current_thread_name();
    return InputRecording::sink(recording);
  };
  platform.switch_desktop = [&] {
    ++checks;
    return SwitchResult(DesktopSwitch{});
  };
  platform.clock = clock;
  auto worker = start_input_worker(kMonitor, {}, platform);
  ASSERT_TRUE(worker) << worker.error().chain();

  // Each key event is injected once handled; its call is the sign that the worker got past it.
  std::size_t sent = 0;
  const auto key_after = [&](std::chrono::milliseconds wait) {
    clock->advance(wait);
    worker->events.send(Key{0x1E, false, true});
    EXPECT_TRUE(recording->wait_for_calls(++sent));
    return checks.load();
  };
  EXPECT_EQ(key_after(0ms), 1);  // the check at start only
  EXPECT_EQ(key_after(249ms), 1);
  EXPECT_EQ(key_after(1ms), 2);  // 250 ms after the first check
  EXPECT_EQ(key_after(100ms), 2);
  EXPECT_EQ(key_after(10s), 3);  // no timer: only an event triggers a check

  worker->events.close();
  worker->thread.join();
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(recording->calls().back(), (Call{key_rec(0x1E, 0x000A)}));
  std::lock_guard lock(name_mutex);
  EXPECT_EQ(thread_name, "crv-input");
}

}  // namespace
}  // namespace crv::input
