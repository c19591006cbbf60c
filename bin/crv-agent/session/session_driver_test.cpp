/*
 * Tests the session driver, run_session_task and close_peer_connection, against a fake WebRTC
 * stack, a fake media platform, a recording input sink, a counting in-memory clipboard and a
 * synthetic audio source. Harness builds one session through create_peer_session and points
 * SessionServices at those fakes. It spawns the driver task on an io_context and lets the test
 * play peer state events, advance a fake clock and pump the runtime while worker threads answer in
 * real time. Logs captures the driver's lines so tests can count them. The cases cover end reasons
 * before and after the first Connected, ICE restarts, ticket expiry, failing media and input
 * starts, which optional threads start, and how held viewer input is let go when control is
 * withdrawn, the session ends, the task is cancelled or a next session starts.
 */
#include "crv-agent/session/session_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/synthetic_source.h"
#include "base/async/blocking.h"
#include "base/async/fake_clock.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "base/async/test_support.h"
#include "base/log.h"
#include "clipboard/memory_clipboard.h"
#include "crv-agent/media/media_test_support.h"
#include "crv-agent/session/session_test_support.h"
#include "crv-proto/data_message.h"
#include "input/input_test_support.h"
#include "input/recording_input_sink.h"
#include "webrtc/fake_stack.h"

namespace crv {
namespace {

using namespace std::chrono_literals;
using webrtc::FakeOp;
namespace event = peer_state_event;

// The crv_agent lines logged while it lives, from any thread, without their time stamps:
// "INFO crv_agent: session finished session=\"s-1\" reason=\"USER\"".
class Logs {
 public:
  // Installs a subscriber whose sink shares State with this object and keeps the one it replaced,
  // so the destructor can restore it. The sink holds its own reference to State, so a line written
  // from another thread while this object is being destroyed still has a live vector to go to.
  Logs() {
    auto subscriber = std::make_shared<log::Subscriber>();
    // The parse result is dereferenced without a check, so the filter text must parse.
    subscriber->filter = *log::Filter::parse("crv_agent=info");
    subscriber->sink = std::make_unique<Sink>(state_);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~Logs() { log::swap_for_testing(previous_); }
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;

  // How many lines contain `part`.
  [[nodiscard]] int count(const std::string& part) const {
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const auto& line : state_->lines) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Joins the lines with newlines, for use as a failure message.
  [[nodiscard]] std::string text() const {
    std::lock_guard lock(state_->mutex);
    std::string out;
    for (const auto& line : state_->lines) out += line + "\n";
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void write(std::string_view line) override {
      // Drops everything up to the first space, which is the time stamp, then the spaces and the
      // trailing newlines: "T INFO crv_agent: x\n" becomes "INFO crv_agent: x". When the line has
      // no space, find returns npos, min clamps it to the size, and the whole line is dropped.
      line.remove_prefix(std::min(line.find(' '), line.size()));
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Only the append is locked; the trimming works on this call's own view.
      std::lock_guard lock(state_->mutex);
      state_->lines.emplace_back(line);
    }

   private:
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<log::Subscriber> previous_;
};

// An in-memory clipboard that counts how often the watcher looked at it.
class CountingClipboard final : public clipboard::ClipboardBackend {
 public:
  // Only this method counts, not reads or writes. A `uses` above zero therefore shows that
  // something polled the clipboard's sequence number, which the tests take as the clipboard
  // watcher having started.
  std::uint32_t sequence_number() override {
    ++uses;
    return inner.sequence_number();
  }
  Result<std::string> read_text() override { return inner.read_text(); }
  Result<void> set_text(std::string_view text) override { return inner.set_text(text); }

  clipboard::MemoryClipboard inner;
  // Atomic because the watcher thread increments it while the test thread reads it.
  std::atomic<int> uses{0};
};

// A desktop follower that holds the first media worker until the test lets it go: a media
// thread that has not answered yet.
class HeldDesktop final : public media::DesktopFollower {
 public:
  // Blocks the media worker that calls it until release(). The predicate covers spurious wakeups
  // and a release() that comes before the wait begins.
  std::expected<capture::DesktopSwitch, std::string> switch_to_input_desktop() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
    return capture::DesktopSwitch{};
  }
  std::optional<std::string> current_desktop_name() override { return "Default"; }
  // The flag is set under the mutex before notifying, so a waiter that is checking the predicate
  // cannot miss the change.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

// make_session sets the ticket expiry at kStart + 600, which is 600 s of fake time after the
// start.
constexpr std::int64_t kStart = 1'700'000'000;  // the fake clock's wall time at start

// One session on the fake stack, fake media, a recording input sink, an in-memory clipboard
// and a synthetic audio source; the test plays the peer connection's state events.
struct Harness {
  // Grants follow the order control, clipboard, audio, as make_session passes them. Every factory
  // lambda captures shared_ptr copies of its counter or recording, so worker threads that outlive
  // a call still touch live objects.
  explicit Harness(EffectivePermissions granted = {true, true, true}) {
    session = make_session("s-1", granted, state);

    services.clock = &clock;
    services.blocking = &pool;
    services.media = media.platform();
    // Every sink made bumps `sinks_made`. Tests use it to tell whether an input worker started: 0
    // before Connected, and 1 or 2 across two sessions.
    services.input.make_sink = [recording = keys, made = sinks_made] {
      ++*made;
      return input::InputRecording::sink(recording);
    };
    services.input.switch_desktop = [] { return capture::DesktopSwitch{}; };
    // Input gets a real clock, not the fake one, so its timing does not depend on run_for.
    services.input.clock = std::make_shared<async::RealClock>();
    services.clipboard = clipboard;
    // Each call counts one opened source, so `audio_opened` stays 0 unless the audio thread
    // started.
    services.audio.open_source =
        [opened = audio_opened]() -> Result<std::unique_ptr<audio::LoopbackSource>> {
      ++*opened;
      return std::make_unique<audio::SyntheticToneSource>(audio::ToneOptions{});
    };
    // Reports a single test monitor.
    services.list_monitors = [] {
      return capture::CaptureResult<std::vector<capture::MonitorInfo>>(
          std::vector{media::testing::test_monitor(0)});
    };
    services.lock_workstation = [] {};
    services.request_ctrl_alt_del = [] {};
  }

  // Aborting first lets the cancelled task run its cleanup on `io`. Joining the pool afterwards
  // waits for any blocking calls that cleanup handed to it.
  ~Harness() {
    // Whatever a test left running ends with the runtime; the threads are joined on the pool.
    task.abort();
    async::run_until_idle(io);
    pool.join();
  }

  // A session on the fake stack whose state events the test plays through `state_out`.
  std::shared_ptr<SessionHandle> make_session(const std::string& id, EffectivePermissions granted,
                                              async::Sender<PeerStateEvent>& state_out) {
    // run_now drives `io` until create_peer_session completes. The ticket expiry passed here is
    // kStart + 600.
    auto made = testing::run_now(
        io, create_peer_session(
                stack, {id, kStart + 600, granted.control, granted.clipboard, granted.audio}, {},
                outgoing, false));
    // The result is dereferenced without a check; creation must succeed on the fake stack.
    SessionHandle& s = *made->value();
    // A fresh queue takes the place of the session's own state events. The receiver goes into the
    // rebuilt handle and the sender to the test, so the test alone produces PeerStateEvents.
    auto [events_tx, events_rx] = async::make_queue<PeerStateEvent>();
    state_out = std::move(events_tx);
    // Draining the offer that creation sent keeps later offer counts down to restarts only.
    testing::drain(sent);  // the first offer
    // Rebuilds the handle field by field. Stop, permissions and ticket expiry are moved out of the
    // created handle, so the returned handle is the only one that still has them.
    return std::shared_ptr<SessionHandle>(new SessionHandle{
        s.session_id, s.peer_connection, s.outgoing, std::move(s.stop), s.video_track,
        s.audio_track, s.control_channel, s.input_channel, std::move(s.permissions),
        std::move(s.ticket_expiry), std::move(events_rx), s.granted, s.events});
  }

  // Valid only while peer_connection is still the fake stack's own; a test that swaps in another
  // PeerConnection must not call this.
  webrtc::FakePeerConnection& pc() {
    return static_cast<webrtc::FakePeerConnection&>(*session->peer_connection);
  }

  // Each start makes a new ends queue. Generation 7 is what the tests later read back from
  // `result->generation`. run_until_idle lets the task reach its first wait before returning.
  void start(MediaSettings settings = {}) {
    auto [ends_tx, ends_rx] = async::make_queue<SessionEnded>();
    ends.emplace(std::move(ends_rx));
    task = async::spawn(io.get_executor(),
                        run_session_task(settings, session, 7, std::move(ends_tx), services));
    async::run_until_idle(io);
  }
  // Running `io` after the send means the driver has handled the event by the time report returns.
  void report(PeerStateEvent e) {
    state.send(std::move(e));
    async::run_until_idle(io);
  }

  // Runs the runtime until `done` holds. Workers answer from their own threads, so this may
  // have to wait for them; it gives up after 10 s.
  bool pump_until(const std::function<bool()>& done) {
    // Uses the steady clock because workers answer in real time and the fake clock does not move
    // here. Polling every 1 ms gives up after about 10 s.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      async::run_until_idle(io);
      if (done()) return true;
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Connected, then wait until the workers run and the driver supervises the session.
  void connect() {
    // A made sink shows the input worker started, which means the driver reached the running
    // state. ended() lets a failed start return early instead of waiting the full 10 s. The ASSERT
    // only returns from connect, not from the calling test.
    report(event::Connected{});
    ASSERT_TRUE(pump_until([&] { return *sinks_made > 0 || ended(); }));
    async::run_until_idle(io);
  }
  // The report of the ended session, once there is one.
  bool ended() {
    // Once a result is held, later calls no longer poll the queue. Before start() there is no
    // queue, and the answer is false.
    if (!result && ends) {
      if (auto item = ends->try_receive()) result = std::move(*item);
    }
    return result.has_value();
  }
  // On timeout it returns nullopt, which compares unequal to every EndReason, so an EXPECT_EQ
  // against a reason fails.
  std::optional<EndReason> wait_end() {
    if (!pump_until([&] { return ended(); })) return std::nullopt;
    return result->reason;
  }
  // True once crv-media has ended: it holds copies of the media platform while it runs.
  [[nodiscard]] bool media_thread_gone() const { return media.screen.use_count() == 2; }

  // Declared first, so it is built before and destroyed after every other member. Lines logged
  // during teardown are still captured.
  Logs logs;
  boost::asio::io_context io;
  // The fake clock starts at kStart seconds of wall time.
  async::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  boost::asio::thread_pool pool{2};
  webrtc::FakeWebRtcStack stack;
  // Must stay declared before `sent`: the initializer of `sent` assigns it, and members are
  // initialized in declaration order.
  OutgoingSender outgoing;
  OutgoingReceiver sent = [this] {
    auto [sender, receiver] = async::make_queue<Outgoing>();
    outgoing = std::move(sender);
    return std::move(receiver);
  }();
  // Assigned by make_session; the test sends state events through it.
  async::Sender<PeerStateEvent> state;
  std::shared_ptr<SessionHandle> session;

  media::testing::FakePlatform media;
  std::shared_ptr<input::InputRecording> keys = std::make_shared<input::InputRecording>();
  std::shared_ptr<std::atomic<int>> sinks_made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<CountingClipboard> clipboard = std::make_shared<CountingClipboard>();
  std::shared_ptr<std::atomic<int>> audio_opened = std::make_shared<std::atomic<int>>(0);
  SessionServices services;

  // Empty until start(); `result` caches the one report taken from it.
  std::optional<async::Receiver<SessionEnded>> ends;
  std::optional<SessionEnded> result;
  async::TaskHandle<void> task;
};

// Counts only the SdpOffer messages among those drained; other kinds of outgoing message are
// ignored.
int offers(std::vector<Outgoing> messages) {
  int n = 0;
  for (const auto& m : messages) n += std::holds_alternative<outgoing::SdpOffer>(m) ? 1 : 0;
  return n;
}

// Each case uses a fresh harness and ends the session before the first Connected. The checks are
// the reason, generation 7, one finish line, a closed peer connection, no media request and no
// input sink.
TEST(SessionDriverTest, EndsBeforeTheFirstConnectedWithoutStartingAWorker) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    EndReason reason;
  };
  const Case cases[] = {
      {"Failed: no ICE restart before the first Connected",
       [](Harness& h) { h.report(event::Failed{}); }, EndReason::IceFailed},
      {"Ended with a known reason", [](Harness& h) { h.report(event::Ended{"HOST"}); },
       EndReason::Host},
      {"Ended with an unknown reason", [](Harness& h) { h.report(event::Ended{"GONE"}); },
       EndReason::Closed},
      {"the state-event queue closes",
       [](Harness& h) {
         // Closing the sender ends the state queue. Before the first Connected this gives
         // Internal, whereas once running it gives Closed.
         h.state.close();
         async::run_until_idle(h.io);
       },
       EndReason::Internal},
      {"the stop signal",
       [](Harness& h) {
         // Setting the stop signal is a local end, reported as User.
         h.session->stop.set(true);
         async::run_until_idle(h.io);
       },
       EndReason::User},
      {"25 s without Connected; a Disconnected does not extend them",
       [](Harness& h) {
         // 10 s + 14 s = 24 s is still short of the limit, and the Disconnected at 10 s did not
         // restart the count. The last second reaches 25 s, and the session ends with IceTimeout.
         h.clock.run_for(h.io, 10s);
         h.report(event::Disconnected{});
         h.clock.run_for(h.io, 14s);
         EXPECT_FALSE(h.ended()) << "ended before the 25 s";
         h.clock.run_for(h.io, 1s);
       },
       EndReason::IceTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    c.act(h);
    // An ASSERT here stops the whole test at the first case that fails, not just that case.
    ASSERT_EQ(h.wait_end(), c.reason);
    EXPECT_EQ(h.result->session_id, "s-1");
    EXPECT_EQ(h.result->generation, 7u);
    EXPECT_EQ(h.logs.count("INFO crv_agent: session finished session=\"s-1\" reason=\"" +
                           std::string(end_reason_code(c.reason)) + "\""),
              1)
        << h.logs.text();
    EXPECT_TRUE(h.pc().closed) << "the task closes the peer connection before it reports";
    EXPECT_TRUE(h.media.screen->requests().empty()) << "no media thread before Connected";
    EXPECT_EQ(*h.sinks_made, 0);
  }
}

TEST(SessionDriverTest, ASessionWhoseStateEventsAreTakenEndsInternal) {
  Harness h;
  // take() succeeds, so the driver finds the state events already gone and ends with Internal.
  ASSERT_TRUE(h.session->state_events.take());  // another driver has them
  h.start();
  EXPECT_EQ(h.wait_end(), EndReason::Internal);
}

TEST(SessionDriverTest, AStartedSessionIsLeftByItsStopSignalAndReleasesEverything) {
  Harness h;
  // Only the first close fails. That is the test's own close below; the driver's close at the end
  // succeeds.
  h.stack.failures->fail(FakeOp::Close, "stuck");  // the first close fails: logged, never fatal
  h.start();
  h.connect();
  ASSERT_FALSE(h.ended());
  EXPECT_FALSE(h.media.screen->requests().empty());

  // close_peer_connection sets the stop signal before closing, and that ends the running session
  // as User, even though this close fails.
  testing::run_now(h.io, [&]() -> boost::asio::awaitable<int> {
    co_await close_peer_connection(*h.session, h.clock);
    co_return 0;
  }());
  EXPECT_EQ(h.logs.count("WARN crv_agent::session: closing peer connection failed error=\"stuck\""),
            1)
      << h.logs.text();
  ASSERT_EQ(h.wait_end(), EndReason::User);
  EXPECT_TRUE(h.pc().closed) << "closed again after the run";
  EXPECT_TRUE(h.media_thread_gone());
}

// Each case starts from a connected session and counts the offers created after the connect, along
// with the "restarting ICE" lines.
TEST(SessionDriverTest, InterruptionsWaitThenRestartIceOnce) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    std::optional<EndReason> reason;  // none: still running
    int restarts;                     // "restarting ICE"
    int offers;                       // new offers made
  };
  const Case cases[] = {
      {"recovered within 4 s: no restart",
       [](Harness& h) {
         // Connected comes back after 3 s, under the 4 s wait, so no restart happens. The 30 s
         // that follow show that no later timer ends the session.
         h.report(event::Disconnected{});
         h.clock.run_for(h.io, 3s);
         h.report(event::Connected{});
         h.clock.run_for(h.io, 30s);
       },
       std::nullopt, 0, 0},
      {"not recovered: restart after 4 s, ICE_FAILED 15 s later",
       [](Harness& h) {
         // 3 s sends no offer, and the fourth second sends the restart's offer. After that
         // restart, 14 s more leaves the session running and the 15th second ends it.
         h.report(event::Disconnected{});
         h.clock.run_for(h.io, 3s);
         EXPECT_EQ(offers(testing::drain(h.sent)), 0);
         h.clock.run_for(h.io, 1s);
         EXPECT_EQ(offers(testing::drain(h.sent)), 1) << "the restart's offer";
         h.report(event::Disconnected{});  // no fresh wait while restarted
         h.clock.run_for(h.io, 14s);
         EXPECT_FALSE(h.ended());
         h.clock.run_for(h.io, 1s);
       },
       EndReason::IceFailed, 1, 1},
      {"Failed restarts at once; Failed after the restart ends",
       [](Harness& h) {
         // Failed skips the 4 s wait and restarts at once. A second Failed during the restart ends
         // the session.
         h.report(event::Failed{});
         EXPECT_EQ(offers(testing::drain(h.sent)), 1);
         h.report(event::Failed{});
       },
       EndReason::IceFailed, 1, 1},
      {"a second interruption after a recovery gets its own wait and restart",
       [](Harness& h) {
         // Two restarts and two offers: the recovery after the first Failed resets things, so the
         // later Disconnected waits its own 4 s and restarts again.
         h.report(event::Failed{});
         h.report(event::Connected{});
         h.report(event::Disconnected{});
         h.clock.run_for(h.io, 4s);
         h.report(event::Connected{});
         h.clock.run_for(h.io, 30s);
       },
       std::nullopt, 2, 2},
      {"a restart that fails",
       [](Harness& h) {
         // With CreateOffer failing, the restart is logged and attempted but creates no offer, and
         // the session ends as IceFailed.
         h.stack.failures->fail(FakeOp::CreateOffer, "no offer");
         h.report(event::Failed{});
         EXPECT_EQ(h.logs.count("WARN crv_agent::session: ICE restart failed session=\"s-1\" "
                                "error=\"no offer\""),
                   1)
             << h.logs.text();
       },
       EndReason::IceFailed, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    h.connect();
    // Offers created before and during connect are left out of the count.
    const int offers_before = h.pc().offers_created;
    c.act(h);
    if (c.reason) {
      EXPECT_EQ(h.wait_end(), c.reason);
    } else {
      // gtest evaluates the message only when the check fails, which is when ended() has set
      // `result`, so dereferencing it there is valid.
      EXPECT_FALSE(h.ended()) << end_reason_code(h.result->reason);
    }
    EXPECT_EQ(h.pc().offers_created - offers_before, c.offers);
    EXPECT_EQ(h.logs.count("INFO crv_agent::session: restarting ICE session=\"s-1\""), c.restarts);
  }
}

TEST(SessionDriverTest, ARecoveryWithinTheWaitIsLogged) {
  Harness h;
  h.start();
  h.connect();
  // A Connected while already connected logs nothing, so each line below is expected once.
  h.report(event::Connected{});  // already connected: nothing
  h.report(event::Disconnected{});
  h.report(event::Connected{});
  EXPECT_EQ(h.logs.count("INFO crv_agent::session: connection interrupted; waiting to recover "
                         "session=\"s-1\""),
            1);
  EXPECT_EQ(h.logs.count("INFO crv_agent::session: connection recovered session=\"s-1\""), 1)
      << h.logs.text();
}

TEST(SessionDriverTest, EndsOnItsOtherSourcesOnceRunning) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    EndReason reason;
  };
  const Case cases[] = {
      {"Ended", [](Harness& h) { h.report(event::Ended{"CLOSED"}); }, EndReason::Closed},
      {"the state-event queue closes",
       [](Harness& h) {
         h.state.close();
         async::run_until_idle(h.io);
       },
       EndReason::Closed},
      {"a ticket renewed during the wait",
       [](Harness& h) {
         // The expiry is at 600 s, so 700 s is 100 s past it. The numbers fit a 120 s grace: the
         // renewed expiry 660 plus 120 is 780, which equals 700 + 79 + 1.
         h.clock.run_for(h.io, 700s);  // 600 s to the expiry, then 100 s of the grace
         h.session->ticket_expiry.set(kStart + 660);
         h.clock.run_for(h.io, 79s);
         EXPECT_FALSE(h.ended()) << "renewed";
         h.clock.run_for(h.io, 1s);
       },
       EndReason::TicketExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    h.connect();
    ASSERT_FALSE(h.ended());
    c.act(h);
    EXPECT_EQ(h.wait_end(), c.reason);
    EXPECT_TRUE(h.media_thread_gone());
  }
}

TEST(SessionDriverTest, ATicketPastItsGraceEndsTheSessionAsSoonAsItRuns) {
  Harness h;
  // 120 s before the start: the numbers fit a grace that is already spent, so the session ends as
  // soon as it runs.
  h.session->ticket_expiry.set(kStart - 120);
  h.start();
  h.connect();
  EXPECT_EQ(h.wait_end(), EndReason::TicketExpired);
  EXPECT_EQ(h.logs.count("WARN crv_agent::session: session ticket was not renewed in time"), 1);
}

TEST(SessionDriverTest, VideoThatCannotBeSentEndsTheSession) {
  Harness h;
  // Every write to the video track fails with this error.
  std::static_pointer_cast<webrtc::FakeSampleTrack>(h.session->video_track)->fail_writes =
      "no route";
  // Paced so that every frame reaches the sender rather than a full queue.
  for (int i = 0; i < 400; ++i) {
    h.media.screen->add(media::testing::Action([] { std::this_thread::sleep_for(1ms); }));
    h.media.screen->add(media::testing::Image{});
  }
  h.start();
  h.connect();
  EXPECT_EQ(h.wait_end(), EndReason::SendFailed);
  EXPECT_EQ(h.logs.count("video sender keeps failing"), 1) << h.logs.text();
}

TEST(SessionDriverTest, AFailingMediaStartEndsWithCaptureFailed) {
  {
    SCOPED_TRACE("set-up error");
    Harness h;
    // The encoder cannot be created, so media never starts. sinks_made staying 0 shows input is
    // not started after a media failure.
    h.media.encoder->fail_create = capture::CaptureError::os("no encoder");
    h.start();
    h.report(event::Connected{});
    EXPECT_EQ(h.wait_end(), EndReason::CaptureFailed);
    EXPECT_EQ(h.logs.count("ERROR crv_agent::session: starting media pipeline failed"), 1)
        << h.logs.text();
    EXPECT_EQ(*h.sinks_made, 0);
  }
  {
    SCOPED_TRACE("no answer within 10 s");
    Harness h;
    // The first media worker blocks in switch_to_input_desktop, so the driver's 10 s answer timer
    // on the fake clock is the next deadline.
    auto desktop = std::make_shared<HeldDesktop>();
    h.services.media.desktop = desktop;
    h.start();
    h.report(event::Connected{});
    EXPECT_EQ(h.clock.next_deadline(), h.clock.now() + 10s) << "waiting for the media thread";
    h.clock.run_for(h.io, 9s);
    EXPECT_FALSE(h.ended());
    h.clock.run_for(h.io, 1s);
    EXPECT_EQ(h.wait_end(), EndReason::CaptureFailed);
    EXPECT_EQ(h.logs.count("ERROR crv_agent::session: starting media pipeline failed "
                           "error=\"the media thread did not answer within 10s\""),
              1)
        << h.logs.text();
    // Releasing the blocked worker lets its thread finish before the harness joins the pool.
    desktop->release();  // the abandoned thread ends by itself
    EXPECT_EQ(*h.sinks_made, 0);
  }
}

TEST(SessionDriverTest, AFailingInputStartStopsTheMediaThreadAndEndsInternal) {
  Harness h;
  // The input start fails. The session must join crv-media before it reports Internal.
  h.services.start_input = [](capture::MonitorRect,
                              input::InputPermit) -> Result<input::InputWorker> {
    return fail("creating thread crv-input: no resources");
  };
  h.start();
  h.report(event::Connected{});
  ASSERT_EQ(h.wait_end(), EndReason::Internal);
  EXPECT_TRUE(h.media_thread_gone()) << "crv-media joined before the end was reported";
  EXPECT_EQ(h.logs.count("ERROR crv_agent::session: starting input worker failed "
                         "error=\"creating thread crv-input: no resources\""),
            1)
      << h.logs.text();
}

TEST(SessionDriverTest, ClipboardAndAudioThreadsStartOnlyWhenGrantedAndOn) {
  struct Case {
    bool clipboard_granted;
    bool audio_on;
    bool audio_granted;
  };
  // Each case is clipboard grant, audio setting and audio grant. Audio runs only when it is both
  // on and granted, so only the first case opens a source.
  for (const auto c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, true},
                       Case{false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "clipboard " << c.clipboard_granted << ", audio "
                                      << c.audio_on << "/" << c.audio_granted);
    Harness h({true, c.clipboard_granted, c.audio_granted});
    MediaSettings settings;
    settings.audio = c.audio_on;
    h.start(settings);
    h.connect();
    const bool audio = c.audio_on && c.audio_granted;
    if (c.clipboard_granted) {
      // For the watcher to start, only the clipboard grant is needed.
      EXPECT_TRUE(h.pump_until([&] { return h.clipboard->uses > 0; }));
    }
    if (audio) {
      EXPECT_TRUE(h.pump_until([&] { return *h.audio_opened > 0; }));
    }
    h.session->stop.set(true);
    ASSERT_TRUE(h.wait_end());
    // Every thread the session started has been joined by now.
    if (!c.clipboard_granted) {
      EXPECT_EQ(h.clipboard->uses, 0);
    }
    if (!audio) {
      EXPECT_EQ(*h.audio_opened, 0);
    }
  }
}

TEST(SessionDriverTest, CancelledItReleasesTheViewersKeysAndReportsNothing) {
  Harness h;
  h.start();
  h.connect();
  // Opening the input channel and sending one pressed key gives the worker a key to let go of.
  h.pc().open_channel(kInputChannel);
  h.pc().receive_message(kInputChannel,
                         proto::encode_data_message({0, proto::Key{0x1E, false, true}}));
  ASSERT_TRUE(h.pump_until([&] { return !h.keys->calls().empty(); }));
  const input::InputRecording::Call down{input::KeyboardRecord{0, 0x1E, input::kKeyScancode}};
  const input::InputRecording::Call up{
      input::KeyboardRecord{0, 0x1E, input::kKeyScancode | input::kKeyUp}};
  EXPECT_EQ(h.keys->calls()[0], down);

  // Aborting the task is a cancellation: the held key is released and media stops, but no
  // SessionEnded is sent and no finish line is logged.
  h.task.abort();
  async::run_until_idle(h.io);
  ASSERT_TRUE(h.pump_until([&] { return h.keys->calls().size() >= 2; })) << "the key is released";
  EXPECT_EQ(h.keys->calls()[1], up);
  EXPECT_TRUE(h.pump_until([&] { return h.media_thread_gone(); }));
  EXPECT_FALSE(h.ended());
  EXPECT_EQ(h.logs.count("session finished"), 0);
}

// Encodes the body as a data message on the input channel and runs `io` so the reader task passes
// it on to the worker.
void viewer_sends(Harness& h, proto::DataBody body) {
  h.pc().receive_message(kInputChannel, proto::encode_data_message({0, std::move(body)}));
  async::run_until_idle(h.io);
}

using Call = input::InputRecording::Call;
// kShiftDown and kShiftUp are the single-record calls the sink records for the 0x2A scancode,
// pressed and released.
const Call kShiftDown{input::KeyboardRecord{0, 0x2A, input::kKeyScancode}};
const Call kShiftUp{input::KeyboardRecord{0, 0x2A, input::kKeyScancode | input::kKeyUp}};

// The viewer holds Shift, the worker is held inside a pointer move, and a backlog of moves,
// scrolls and keys waits behind it.
void hold_shift_with_a_backlog(Harness& h, input::testing::HeldSink& held) {
  const auto before = static_cast<int>(h.keys->calls().size());
  viewer_sends(h, proto::Key{0x2A, false, true});
  ASSERT_TRUE(h.keys->wait_for_calls(before + 1));
  held.hold();
  viewer_sends(h, proto::PointerMove{100, 100});
  held.wait_entered(before + 2);
  for (std::uint32_t i = 0; i < 600; ++i) {
    viewer_sends(h, proto::PointerMove{i, i});
    viewer_sends(h, proto::Scroll{0, 120});
    viewer_sends(h, proto::Key{0x1E, false, (i % 2) == 0});
  }
}

// The press gives two calls, a move and then the button. Shift and the held move bring that to
// four. After the withdrawal, the fifth call lets go of Shift and the left button together in one
// call of two records, and none of the 1800 queued messages follow.
TEST(SessionDriverTest, WithdrawnControlLetsGoOfHeldInputAndInjectsNoneOfTheBacklog) {
  Harness h;
  input::testing::HeldSink held(*h.keys);
  h.start();
  h.connect();
  h.pc().open_channel(kInputChannel);
  viewer_sends(h, proto::PointerButton{1, true, 0, 0});
  ASSERT_TRUE(h.keys->wait_for_calls(2));  // the move, then the press
  hold_shift_with_a_backlog(h, held);

  h.session->permissions.set({false, true, true});  // unticked by the person
  async::run_until_idle(h.io);
  held.let_go();
  ASSERT_TRUE(h.keys->wait_for_calls(5));
  const std::vector<Call> calls = h.keys->calls();
  EXPECT_EQ(calls[4], (Call{kShiftUp[0], input::MouseRecord{0, 0, 0, input::kMouseLeftUp}}));

  // Nothing more reaches the desktop, also what the viewer sends afterwards.
  viewer_sends(h, proto::PointerMove{7, 7});
  // The count stays at 5 through the end, including the move the viewer sent after the withdrawal.
  h.session->stop.set(true);
  ASSERT_TRUE(h.wait_end());
  EXPECT_EQ(h.keys->calls().size(), 5u);
}

TEST(SessionDriverTest, WithdrawnControlLetsGoOnceTheViewerHasClosedItsChannels) {
  Harness h;
  h.start();
  h.connect();
  h.pc().open_channel(kControlChannel);
  h.pc().open_channel(kInputChannel);
  // Both bodies go over the control channel and still reach the worker: Shift, then the button
  // press, which arrives as a move and a press.
  for (proto::DataBody body : {proto::DataBody{proto::Key{0x2A, false, true}},
                               proto::DataBody{proto::PointerButton{1, true, 0, 0}}}) {
    h.pc().receive_message(kControlChannel, proto::encode_data_message({0, std::move(body)}));
    async::run_until_idle(h.io);
  }
  ASSERT_TRUE(h.keys->wait_for_calls(3));  // Shift, the move, the press
  // Closed by the viewer, or overflowed: the tasks that read them have ended.
  h.pc().close_channel(kControlChannel);
  h.pc().close_channel(kInputChannel);
  async::run_until_idle(h.io);

  // The readers have ended, yet the withdrawal still makes the worker let go of Shift and the
  // button, as call 4.
  h.session->permissions.set({false, true, true});
  async::run_until_idle(h.io);
  ASSERT_TRUE(h.keys->wait_for_calls(4)) << "nothing let go of Shift and the button";
  EXPECT_EQ(h.keys->calls()[3],
            (Call{kShiftUp[0], input::MouseRecord{0, 0, 0, input::kMouseLeftUp}}));
}

TEST(SessionDriverTest, ControlWithdrawnAndGrantedAgainBeforeTheWorkerLooksStillDropsTheBacklog) {
  Harness h;
  input::testing::HeldSink held(*h.keys);
  h.start();
  h.connect();
  h.pc().open_channel(kInputChannel);
  hold_shift_with_a_backlog(h, held);

  // The withdrawal and the new grant land before the worker looks, but the backlog queued under
  // the old grant is still dropped.
  h.session->permissions.set({false, true, true});
  h.session->permissions.set({true, true, true});
  async::run_until_idle(h.io);
  held.let_go();
  ASSERT_TRUE(h.keys->wait_for_calls(3));
  // Sent after the new grant, so this key is injected as call 4, following Shift, the held move
  // and the Shift release.
  viewer_sends(h, proto::Key{0x30, false, true});  // after the new grant: injected
  ASSERT_TRUE(h.keys->wait_for_calls(4));
  const std::vector<Call> calls = h.keys->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], kShiftDown);
  EXPECT_EQ(calls[2], kShiftUp) << "the backlog is discarded, Shift let go";
  EXPECT_EQ(calls[3], (Call{input::KeyboardRecord{0, 0x30, input::kKeyScancode}}));
}

TEST(SessionDriverTest, InputLostOnTheWayLetsGoOfWhatTheViewerHolds) {
  Harness h;
  h.start();
  h.connect();
  h.pc().open_channel(kInputChannel);
  // Sends Shift down, then a release that the 1024 moves behind it push out of the channel before
  // the reader runs. The driver has to notice the loss and let go of Shift itself.
  const auto hold_then_lose_the_release = [&] {
    viewer_sends(h, proto::Key{0x2A, false, true});
    // The reader is behind (the runtime does not run) while the viewer lets go of Shift and
    // floods: the release is the oldest message when the channel makes room.
    h.pc().receive_message(kInputChannel,
                           proto::encode_data_message({0, proto::Key{0x2A, false, false}}));
    for (std::uint32_t i = 0; i < 1024; ++i) {
      h.pc().receive_message(kInputChannel,
                             proto::encode_data_message({0, proto::PointerMove{i, i}}));
    }
    async::run_until_idle(h.io);
  };
  const auto shift_ups = [&] {
    const std::vector<Call> calls = h.keys->calls();
    return std::count(calls.begin(), calls.end(), kShiftUp);
  };
  // Each round adds one Shift down and one Shift up, so after round n there are exactly n
  // releases.
  for (int round = 1; round <= 2; ++round) {
    hold_then_lose_the_release();
    ASSERT_TRUE(h.pump_until([&] { return shift_ups() == round; })) << round;
  }
  // Let go where the release was lost, before the moves that came after it.
  const std::vector<Call> calls = h.keys->calls();
  // Every Shift down is followed directly by a Shift up: the release is injected where the lost
  // message was, before any of the moves that followed it.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == kShiftDown) {
      EXPECT_EQ(calls.at(i + 1), kShiftUp) << i;
    }
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kShiftDown), 2);
  // Two rounds lose input but the line is logged once.
  EXPECT_EQ(h.logs.count("viewer input was lost"), 1) << h.logs.text();
}

TEST(SessionDriverTest, NoEndInjectsTheViewersBacklog) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> end;
    std::optional<EndReason> reported;  // none: the task was cancelled
  };
  // 720 s is the 600 s to the expiry plus the 120 s grace. A cancelled task reports nothing, so
  // that case waits for the calls instead.
  const Case cases[] = {
      {"local end (stop signal)", [](Harness& h) { h.session->stop.set(true); }, EndReason::User},
      {"ticket expired", [](Harness& h) { h.clock.run_for(h.io, 720s); }, EndReason::TicketExpired},
      {"peer connection ended", [](Harness& h) { h.report(event::Ended{"CLOSED"}); },
       EndReason::Closed},
      {"cancelled (peer end, pause, replacement)", [](Harness& h) { h.task.abort(); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    input::testing::HeldSink held(*h.keys);
    h.start();
    h.connect();
    h.pc().open_channel(kInputChannel);
    hold_shift_with_a_backlog(h, held);
    c.end(h);
    async::run_until_idle(h.io);
    held.let_go();
    if (c.reported) {
      EXPECT_EQ(h.wait_end(), *c.reported);
    } else {
      EXPECT_TRUE(h.pump_until([&] { return h.keys->calls().size() >= 3; }));
    }
    // Shift, the move the worker was inside, the release of Shift: not one event more.
    const std::vector<Call> calls = h.keys->calls();
    // Exactly three calls in every case: none of the 1800 queued messages is injected.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], kShiftDown);
    EXPECT_EQ(calls[2], kShiftUp);
  }
}

TEST(SessionDriverTest, ANewSessionsInputStartsOnlyOnceThePreviousWorkerIsJoined) {
  Harness h;
  const input::InputRecording::Call shift_down{input::KeyboardRecord{0, 0x2A, input::kKeyScancode}};
  const input::InputRecording::Call shift_up{
      input::KeyboardRecord{0, 0x2A, input::kKeyScancode | input::kKeyUp}};
  // The first viewer's Shift is released at the end of its session, held at a gate meanwhile.
  auto gate = std::make_shared<async::testing::Gate>();
  // OpenOnExit opens the gate when the test leaves, so a failed assertion never leaves a worker
  // blocked for teardown.
  const async::testing::Gate::OpenOnExit opened{*gate};
  // Only the Shift-up call waits at the gate, so the first session's release stays parked while
  // everything else goes through. Returning the record count tells the caller that every record
  // was injected.
  h.keys->set_answer([gate, shift_up](std::span<const input::InputRecord> records) {
    if (input::InputRecording::Call(records.begin(), records.end()) == shift_up) gate->pass();
    return static_cast<std::uint32_t>(records.size());
  });
  const auto press_shift = [&](webrtc::FakePeerConnection& pc) {
    pc.open_channel(kInputChannel);
    pc.receive_message(kInputChannel,
                       proto::encode_data_message({0, proto::Key{0x2A, false, true}}));
  };
  h.start();
  h.connect();
  press_shift(h.pc());
  ASSERT_TRUE(h.pump_until([&] { return h.keys->calls().size() == 1; }));

  // A local end: the task finishes by itself while the run admits the next session.
  h.session->stop.set(true);
  // One waiter at the gate means the first worker is parked inside its release.
  ASSERT_TRUE(h.pump_until([&] { return gate->waiting() == 1; }));
  async::Sender<PeerStateEvent> next_state;
  auto next = h.make_session("s-2", {true, true, true}, next_state);
  auto& next_pc = static_cast<webrtc::FakePeerConnection&>(*next->peer_connection);
  auto [next_ends_tx, next_ends] = async::make_queue<SessionEnded>();
  // Generation 8 and a new ends queue; the shared services are what make it wait for the first
  // session's worker.
  auto next_task = async::spawn(h.io.get_executor(),
                                run_session_task({}, next, 8, std::move(next_ends_tx), h.services));
  next_state.send(event::Connected{});
  press_shift(next_pc);  // read once its input runs
  EXPECT_TRUE(h.pump_until([&] {
    return h.logs.count(
               "INFO crv_agent::session: waiting for the previous session's workers to "
               "stop session=\"s-2\"") == 1;
  })) << h.logs.text();
  // The second session has not made its sink, so its Shift cannot overtake the first session's
  // release.
  EXPECT_EQ(*h.sinks_made, 1) << "no second input worker while the first still releases";

  gate->open();
  ASSERT_EQ(h.wait_end(), EndReason::User);
  ASSERT_TRUE(h.pump_until([&] { return h.keys->calls().size() == 3; }));
  // Down, up, down: the first session's release, then the second viewer's Shift.
  EXPECT_EQ(h.keys->calls(), (std::vector{shift_down, shift_up, shift_down}))
      << "the first session's release comes before the second viewer's input";
  EXPECT_EQ(*h.sinks_made, 2);

  // Stopping the second session lets the test end with both tasks finished.
  next->stop.set(true);
  EXPECT_TRUE(h.pump_until([&] { return next_ends.try_receive().has_value(); }));
}

TEST(SessionDriverTest, ANewSessionGivesUpOnAPreviousWorkerThatDoesNotStop) {
  Harness h;
  auto gate = std::make_shared<async::testing::Gate>();
  const async::testing::Gate::OpenOnExit opened{*gate};
  // Every call waits at the gate, including the first Shift, so the first input worker never
  // returns from its sink call.
  h.keys->set_answer([gate](std::span<const input::InputRecord> records) {
    gate->pass();
    return static_cast<std::uint32_t>(records.size());
  });
  h.start();
  h.connect();
  h.pc().open_channel(kInputChannel);
  h.pc().receive_message(kInputChannel,
                         proto::encode_data_message({0, proto::Key{0x2A, false, true}}));
  ASSERT_TRUE(h.pump_until([&] { return gate->waiting() == 1; })) << "the input worker hangs";
  h.session->stop.set(true);
  async::run_until_idle(h.io);

  async::Sender<PeerStateEvent> next_state;
  auto next = h.make_session("s-2", {true, true, true}, next_state);
  auto [next_ends_tx, next_ends] = async::make_queue<SessionEnded>();
  auto next_task = async::spawn(h.io.get_executor(),
                                run_session_task({}, next, 8, std::move(next_ends_tx), h.services));
  next_state.send(event::Connected{});
  ASSERT_TRUE(
      h.pump_until([&] { return h.logs.count("waiting for the previous session's") == 1; }));
  // Ten seconds on the fake clock use up the second session's wait. It gives up with CaptureFailed
  // and makes no second sink.
  h.clock.run_for(h.io, 10s);
  std::optional<SessionEnded> ended;
  ASSERT_TRUE(h.pump_until([&] {
    if (auto item = next_ends.try_receive()) ended = std::move(*item);
    return ended.has_value();
  }));
  EXPECT_EQ(ended->reason, EndReason::CaptureFailed);
  EXPECT_EQ(h.logs.count("ERROR crv_agent::session: starting media pipeline failed "
                         "error=\"the previous session's workers did not stop within 10s\""),
            1)
      << h.logs.text();
  EXPECT_EQ(*h.sinks_made, 1);
  // Opening the gate lets the first worker finish, and the first session then reports User.
  gate->open();
  EXPECT_EQ(h.wait_end(), EndReason::User);
}

// A peer connection whose close blocks a thread until the test opens the gate, as a pipeline
// that does not stop would: cancellation cannot end it.
class StuckPeer final : public webrtc::PeerConnection {
 public:
  explicit StuckPeer(std::shared_ptr<async::testing::Gate> gate) : gate_(std::move(gate)) {}
  boost::asio::awaitable<Result<std::shared_ptr<webrtc::DataChannel>>> create_data_channel(
      std::string, webrtc::DataChannelOptions) override {
    co_return fail("unused");
  }
  boost::asio::awaitable<Result<void>> add_track(
      std::shared_ptr<webrtc::LocalSampleTrack>) override {
    co_return fail("unused");
  }
  boost::asio::awaitable<Result<webrtc::SessionDescription>> create_offer() override {
    co_return fail("unused");
  }
  boost::asio::awaitable<Result<void>> set_local_description(webrtc::SessionDescription) override {
    co_return fail("unused");
  }
  boost::asio::awaitable<Result<void>> set_remote_description(webrtc::SessionDescription) override {
    co_return fail("unused");
  }
  boost::asio::awaitable<Result<void>> add_ice_candidate(webrtc::IceCandidate) override {
    co_return fail("unused");
  }
  Result<void> restart_ice() override { return fail("unused"); }
  boost::asio::awaitable<Result<void>> close() override {
    // Named, not made inside the co_await: g++ 12 destroys such temporaries twice.
    auto blocking = async::run_blocking(threads_, [gate = gate_] { gate->pass(); });
    co_await std::move(blocking);
    co_return Result<void>{};
  }

 private:
  std::shared_ptr<async::testing::Gate> gate_;
  async::ThreadPerCall threads_;
};

TEST(SessionDriverTest, ClosingAPeerConnectionThatHangsGivesUpAfterFiveSecondsAndLetsItFinish) {
  Harness h;
  auto gate = std::make_shared<async::testing::Gate>();
  const async::testing::Gate::OpenOnExit opened{*gate};
  // The StuckPeer takes the fake's place, so pc() must not be called in this test.
  h.session->peer_connection = std::make_shared<StuckPeer>(gate);
  const auto stop = h.session->stop.subscribe();
  auto done = async::spawn(h.io.get_executor(), close_peer_connection(*h.session, h.clock));
  async::run_until_idle(h.io);
  // The stop signal is set before the close begins.
  EXPECT_TRUE(stop.get().value) << "the stop signal is set first";
  ASSERT_TRUE(h.pump_until([&] { return gate->waiting() == 1; }));
  // At 4 s the close is still awaited, and at 5 s close_peer_connection gives up and returns,
  // logging a warning.
  h.clock.run_for(h.io, 4s);
  EXPECT_FALSE(done.is_finished());
  h.clock.run_for(h.io, 1s);
  EXPECT_TRUE(done.is_finished()) << "the caller goes on while the close still hangs";
  EXPECT_EQ(h.logs.count("WARN crv_agent::session: closing peer connection failed "
                         "error=\"the peer connection did not close within 5s\""),
            1)
      << h.logs.text();

  // 5 s + 25 s = 30 s of fake time pass before the gate opens, which is the ms=30000 the late
  // close reports.
  h.clock.run_for(h.io, 25s);
  gate->open();
  EXPECT_TRUE(h.pump_until([&] {
    return h.logs.count(
               "INFO crv_agent::session: peer connection closed late session=\"s-1\" ms=30000") ==
           1;
  })) << h.logs.text();
}

}  // namespace
}  // namespace crv
