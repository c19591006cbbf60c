/*
 * Drives run_media_worker on the calling thread against scripted fakes and checks its timing, its
 * keyframe rules, its command handling, capture recovery, the GDI fallback and its retries, set-up
 * failures and the hand-off to a fresh thread. Each test builds a Harness and queues images, idle
 * spans, errors and callbacks on the fake screen. It runs one generation until the screen's script
 * is used up and the stop flag is set. It then reads the encode calls, capturer requests, clock
 * sleeps and log lines that the fakes recorded. Times are checked against kInterval, the worker's
 * 30 fps interval.
 */
#include "crv-agent/media/media_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crv-agent/media/media_test_support.h"

namespace crv::media {
namespace {

using namespace testing;  // the fakes
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// 1 / 30 in single precision (0.033333335 s), to the nanosecond.
constexpr std::chrono::nanoseconds kInterval{33'333'335};

// Reduces each recorded encode call to its force flag, so a whole run can be compared with
// ElementsAre.
std::vector<bool> forces(const std::vector<EncodeCall>& calls) {
  std::vector<bool> out;
  for (const auto& c : calls) out.push_back(c.force);
  return out;
}
// Reduces each call to the number of the image it encoded. Images are numbered from 1 in the order
// the screen script delivers them.
std::vector<std::uint32_t> images(const std::vector<EncodeCall>& calls) {
  std::vector<std::uint32_t> out;
  for (const auto& c : calls) out.push_back(c.image);
  return out;
}

// One worker's surroundings: the session's ends of its queues and channels, and the fakes.
struct Harness {
  // Each channel is made as a pair. The worker's ends wait in optionals or members until run moves
  // them into MediaState, so run can be called only once per Harness.
  Harness() {
    auto [commands_tx, commands_rx] = make_media_commands();
    commands = std::move(commands_tx);
    commands_rx_.emplace(std::move(commands_rx));
    auto [reply_tx, reply_rx] = async::make_oneshot<MediaStartReply>();
    reply_tx_.emplace(std::move(reply_tx));
    reply.emplace(std::move(reply_rx));
    auto [cursor_tx, cursor_rx] = async::make_watch(capture::CursorState{});
    cursor_tx_.emplace(std::move(cursor_tx));
    cursor.emplace(std::move(cursor_rx));
    // Room for 100 units, so only the queue test, which shrinks the queue, ever sees a drop.
    frame_queue(100);
    // The screen raises the shared stop flag once its script is used up, and that ends the
    // worker's loop.
    fakes.screen->stop_when_done(stop);
  }

  // Replaces the frame queue. It must come before run, because run moves the sender into the
  // worker.
  void frame_queue(std::size_t capacity) {
    auto [tx, rx] = async::make_bounded_queue<encode::EncodedFrame>(capacity);
    frames_tx_ = std::move(tx);
    frames.emplace(std::move(rx));
  }
  void send(MediaCommand command) { commands.send(command); }
  // A later generation: the start was answered and the active-monitor channel exists.
  void as_later_generation() {
    // Dropping the reply sender makes the start look answered. set_up then finds no reply and,
    // with monitor_out present, publishes on this channel, and a failed set-up logs "restarting
    // capture failed" instead.
    reply_tx_.reset();
    auto [tx, rx] = async::make_watch(test_monitor(0));
    monitor_out_.emplace(std::move(tx));
    earlier_monitor.emplace(std::move(rx));
  }

  // One worker generation on this thread, until the script has run out (or the worker hands
  // its state on).
  std::optional<MediaState> run(MediaConfig config = {}) {
    // Moves every worker-side end out of the Harness. Afterwards only the session's ends and the
    // two shared flags stay here.
    MediaState state{std::move(*commands_rx_),
                     std::move(reply_tx_),
                     std::move(frames_tx_),
                     stop,
                     keyframe,
                     std::move(*cursor_tx_),
                     std::move(monitor_out_),
                     config,
                     {}};
    // Runs on this thread. A state comes back only when the worker hands itself on to a fresh
    // thread.
    return run_media_worker(std::move(state), fakes.platform());
  }

  // Takes the start reply and expects a success. Its receiver is the active-monitor channel, whose
  // version counts the set calls made after the channel was created.
  async::WatchReceiver<capture::MonitorInfo> monitor() {
    auto answer = reply->try_receive();
    EXPECT_TRUE(answer.has_value() && answer->has_value());
    return std::move(**answer);
  }
  std::vector<encode::EncodedFrame> units() {
    std::vector<encode::EncodedFrame> out;
    while (auto unit = frames->try_receive()) out.push_back(std::move(*unit));
    return out;
  }

  FakePlatform fakes;
  LogRecorder log;
  // Both flags are shared with the worker. stop ends its loop. keyframe is the request the worker
  // clears with exchange and raises again after a drop or a forced encode that gave no keyframe.
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  Flag keyframe = std::make_shared<std::atomic<bool>>(true);
  async::ThreadSender<MediaCommand> commands;
  std::optional<async::OneShotReceiver<MediaStartReply>> reply;
  std::optional<async::WatchReceiver<capture::CursorState>> cursor;
  std::optional<async::Receiver<encode::EncodedFrame>> frames;
  std::optional<async::WatchReceiver<capture::MonitorInfo>> earlier_monitor;

 private:
  std::optional<async::ThreadReceiver<MediaCommand>> commands_rx_;
  std::optional<async::OneShotSender<MediaStartReply>> reply_tx_;
  std::optional<async::WatchSender<capture::CursorState>> cursor_tx_;
  async::BoundedSender<encode::EncodedFrame> frames_tx_;
  std::optional<async::WatchSender<capture::MonitorInfo>> monitor_out_;
};

class MediaWorkerTest : public ::testing::Test, public Harness {};

TEST_F(MediaWorkerTest, StartsOnThePrimaryAndEncodesTheNewestImageOncePerInterval) {
  // Image 1 comes at time 0 and six more follow 10 ms apart, three inside each 33.3 ms interval.
  fakes.screen->add(Image{0ns});
  for (int i = 0; i < 6; ++i) fakes.screen->add(Image{10ms});  // faster than 30 per second

  EXPECT_FALSE(run().has_value());

  EXPECT_EQ(monitor().get().value, test_monitor(0));
  // Set-up tries duplication first with no index. The encoder is then built from that capturer's
  // rect and the default MediaConfig.
  EXPECT_THAT(fakes.screen->requests(),
              ElementsAre(CapturerRequest{Backend::Duplication, std::nullopt}));
  ASSERT_EQ(fakes.encoder->created.size(), 1u);
  const auto& created = fakes.encoder->created[0];
  EXPECT_EQ(created.preference, encode::EncoderPreference::Auto);
  EXPECT_EQ(created.width, 576u);
  EXPECT_EQ(created.height, 16u);
  EXPECT_EQ(created.fps, 30.0f);
  EXPECT_EQ(created.kbps, 8000u);

  // The first image at once and as a keyframe; then the newest image at each interval.
  const auto calls = fakes.encodes();
  // The fake capture waits out its full timeout. Images 2 to 4 arrive at 10, 20 and 30 ms, so
  // image 4 is encoded at 33.3 ms. Images 5 to 7 arrive at 40 to 60 ms, so image 7 is encoded at
  // 66.7 ms.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].at, 0ns);
  EXPECT_EQ(calls[1].at, kInterval);
  EXPECT_EQ(calls[2].at, 2 * kInterval);
  EXPECT_THAT(images(calls), ElementsAre(1, 4, 7));
  // Only the first encode is forced, by the flag set_up stores. Its unit is a keyframe, so encode
  // does not raise the flag again, and it stays false.
  EXPECT_THAT(forces(calls), ElementsAre(true, false, false));

  const auto sent = units();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].keyframe);
  EXPECT_FALSE(keyframe->load());
  // There are no desktop lines, because set_up logs a desktop only on a switch or a failure.
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO crv_agent::media: video encoder selected encoder=\"Fake H.264\"",
                          "INFO crv_agent::media: media pipeline stopped sent=3 dropped=0"));
}

TEST(MediaWorkerStillScreenTest, SentOncePerSecondOrEveryIntervalWithTheStamp) {
  struct Case {
    bool latency_stamp;
    std::chrono::nanoseconds min_gap, max_gap;
  };
  // With the stamp off, a repeat of the cached image waits for the one-second still-screen rule,
  // so gaps run from 1 s to 1 s plus one wait. With the stamp on, each due interval encodes again
  // with a fresh stamp.
  for (const Case& c : {Case{false, 1s, 1s + kInterval}, Case{true, kInterval, kInterval + 1ms}}) {
    SCOPED_TRACE(c.latency_stamp);
    Harness h;
    h.fakes.screen->add(Image{0ns});
    h.fakes.screen->add(Idle{3s});

    h.run(MediaConfig{.latency_stamp = c.latency_stamp});

    const auto calls = h.fakes.encodes();
    // There are at least three encodes in the 3 idle seconds: image 1, then repeats of it.
    ASSERT_GE(calls.size(), 3u);
    // The system clock at the start of the run, so each expected stamp is this base plus the
    // call's steady-time offset.
    const auto system_start = h.fakes.clock->system_now() - h.fakes.clock->elapsed();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].image, 1u);
      EXPECT_EQ(calls[i].force, i == 0);
      if (i > 0) {
        EXPECT_GE(calls[i].at - calls[i - 1].at, c.min_gap);
        EXPECT_LE(calls[i].at - calls[i - 1].at, c.max_gap);
      }
      // The stamp: the capture time of a new image, the time of the encode for a repeat.
      if (c.latency_stamp) {
        // A new image is stamped at capture time and a repeat at encode time. For image 1 both are
        // time 0, because capture and encode happen at the same fake instant.
        EXPECT_THAT(calls[i].stamp, Optional(stamp_time_ms(system_start + calls[i].at)));
      } else {
        EXPECT_EQ(calls[i].stamp, std::nullopt);
      }
    }
    // A still screen waits out whole intervals instead of polling.
    EXPECT_LE(h.fakes.screen->waits().size(), 3s / kInterval + 3);
  }
}

TEST_F(MediaWorkerTest, KeyframeOnRequestOnAStillScreenAndAfterTenSeconds) {
  fakes.screen->add(Image{0ns});
  fakes.screen->add(Idle{2s});
  std::chrono::nanoseconds requested{};
  // A script callback runs at its place in the capture sequence. This one records the fake time
  // and raises the request as the session would.
  fakes.screen->add([&] {
    requested = fakes.clock->elapsed();
    keyframe->store(true);
  });
  fakes.screen->add(Idle{11s + 500ms});

  run();

  std::vector<EncodeCall> forced;
  for (const auto& c : fakes.encodes()) {
    if (c.force) forced.push_back(c);
  }
  // Three forced encodes: the start, the request, and the repeat that falls at least
  // kKeyframeEvery after the request's keyframe.
  ASSERT_EQ(forced.size(), 3u);
  EXPECT_EQ(forced[0].at, 0ns);
  // turn reads the request before the still-screen check, so it does not wait out the one-second
  // repeat. It is forced at the next due encode, within one interval.
  EXPECT_GT(forced[1].at, requested);
  EXPECT_LE(forced[1].at, requested + kInterval);
  // Still screen: repeats once per second, the one at least 10 s after the last keyframe forced.
  EXPECT_GE(forced[2].at - forced[1].at, 10s);
  // Repeats are one second apart, so the forced one is at most one repeat past 10 s, plus one
  // interval of wait.
  EXPECT_LT(forced[2].at - forced[1].at, 11s + kInterval);
}

TEST_F(MediaWorkerTest, KeyframeRequestHoldsUntilAKeyframeComesOut) {
  // The fake encoder answers in this order: a unit, a skip with no unit, a failure, then units.
  // The request raised after image 1 meets the skip and then the failure.
  fakes.encoder->replies = {Reply::Unit, Reply::Skip, Reply::Fail, Reply::Unit, Reply::Unit};
  fakes.screen->add(Image{0ns});
  fakes.screen->add([&] { keyframe->store(true); });
  for (int i = 0; i < 4; ++i) fakes.screen->add(Image{});

  run();

  // Skipped by rate control, then failed: both still owe the keyframe.
  EXPECT_THAT(forces(fakes.encodes()), ElementsAre(true, true, true, true, false));
  // Three units come out, from the first, fourth and fifth encodes. Nothing is dropped.
  EXPECT_EQ(units().size(), 3u);
  EXPECT_THAT(log.with("encode failed"),
              ElementsAre("ERROR crv_agent::media: encode failed error=\"os error: ProcessInput: "
                          "device lost\""));
  EXPECT_THAT(log.with("media pipeline stopped"),
              ElementsAre("INFO crv_agent::media: media pipeline stopped sent=3 dropped=0"));
}

TEST(MediaWorkerQueueTest, FullOrClosedFrameQueueDropsAndForcesTheNextKeyframe) {
  struct Case {
    bool receiver_gone;
    std::vector<bool> forces;
    const char* stopped;
  };
  // With capacity 2 and no reader, units 1 and 2 fit. Unit 3 is dropped and raises the request, so
  // image 4 is forced and dropped, and so is the forced repeat. With the receiver gone every send
  // fails, so every encode after the first is forced too.
  for (const Case& c : {Case{false,
                             {true, false, false, true, true},
                             "INFO crv_agent::media: media pipeline stopped sent=2 dropped=3"},
                        Case{true,
                             {true, true, true, true, true},
                             "INFO crv_agent::media: media pipeline stopped sent=0 dropped=5"}}) {
    SCOPED_TRACE(c.receiver_gone);
    Harness h;
    h.frame_queue(2);  // nobody reads it
    // Dropping the only receiver closes the queue, so try_send fails from the very first unit.
    if (c.receiver_gone) h.frames.reset();
    for (int i = 0; i < 4; ++i) h.fakes.screen->add(Image{});

    h.run();

    // Four images, then the forced repeat of the last one that a drop asks for.

    EXPECT_EQ(forces(h.fakes.encodes()), c.forces);
    EXPECT_THAT(h.log.with("media pipeline stopped"), ElementsAre(c.stopped));
  }
}

TEST_F(MediaWorkerTest, SelectMonitorSwitchesOrKeepsTheCurrentOne) {
  fakes.screen->add(Image{0ns});
  fakes.screen->add([&] {
    send(SelectMonitor{0});  // the current one: nothing happens
    send(SelectMonitor{7});  // no such monitor
  });
  fakes.screen->add(Idle{2s});
  fakes.screen->add(Image{});
  fakes.screen->add([&] { send(SelectMonitor{1}); });
  fakes.screen->add(Idle{1500ms});
  fakes.screen->add(Image{});

  run();

  // Selecting the current index returns before anything is opened, so only 7 and 1 reach the
  // capturer factory. A failed selection does not fall back to the primary.
  EXPECT_THAT(fakes.screen->requests(),
              ElementsAre(CapturerRequest{Backend::Duplication, std::nullopt},
                          CapturerRequest{Backend::Duplication, 7},
                          CapturerRequest{Backend::Duplication, 1}));
  EXPECT_THAT(log.with("switching monitor failed"),
              ElementsAre("WARN crv_agent::media: switching monitor failed monitor=7 "
                          "error=\"os error: monitor not found\""));
  EXPECT_THAT(log.with("switched monitor"),
              ElementsAre("INFO crv_agent::media: switched monitor monitor=1"));
  const auto active = monitor().get();
  EXPECT_EQ(active.value, test_monitor(1));
  EXPECT_EQ(active.version, 1u);  // published once, at the switch

  // The old monitor's image is repeated while monitor 7 fails; after the switch nothing is sent
  // until the new monitor delivers, and that image is a keyframe.
  auto calls = fakes.encodes();
  ASSERT_GE(calls.size(), 4u);
  // replace clears the cached image, so nothing is encoded during the 1.5 s before monitor 1's
  // first image. That explains the gap from the last repeat of monitor 0's image.
  const EncodeCall first_new = calls.back();
  calls.pop_back();
  const EncodeCall last_old = calls.back();
  EXPECT_EQ(last_old.image, 2u);
  EXPECT_EQ(last_old.width, 576u);
  EXPECT_EQ(first_new.image, 3u);
  EXPECT_EQ(first_new.width, 640u);
  // Forced because select_monitor raises the keyframe flag after replace.
  EXPECT_TRUE(first_new.force);
  EXPECT_GE(first_new.at - last_old.at, 1500ms);

  // The new capturer counts from its own creation; the session's timestamps go on rising.
  const auto sent = units();
  // take_image shifts each frame by capturer_origin_ and clamps it to the timeline's last value. A
  // capturer that restarts its own clock therefore cannot move timestamps backwards.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GE(sent[i].timestamp, sent[i - 1].timestamp) << i;
  }
  // The new capturer's pointer is published although its serial restarted.
  EXPECT_EQ(cursor->get().value.x, 3);
  EXPECT_EQ(cursor->get().value.serial, 1u);
}

TEST_F(MediaWorkerTest, SetBitrateReachesTheEncoderAndAFailureIsOnlyLogged) {
  // The first bitrate answer is a success and the second an error, which set_bitrate only logs.
  fakes.encoder->bitrate_answers = {std::nullopt,
                                    CaptureError::os("ICodecAPI::SetValue: out of range")};
  fakes.screen->add(Image{0ns});
  fakes.screen->add([&] { send(SetBitrate{2000}); });
  fakes.screen->add(Image{});
  fakes.screen->add([&] { send(SetBitrate{1}); });
  fakes.screen->add(Image{});

  run();

  EXPECT_THAT(fakes.encoder->bitrates, ElementsAre(2000, 1));
  EXPECT_THAT(log.with("changing bitrate failed"),
              ElementsAre("WARN crv_agent::media: changing bitrate failed kbps=1 "
                          "error=\"os error: ICodecAPI::SetValue: out of range\""));
  // All three images are still encoded, so a refused bitrate leaves the encoder in use.
  EXPECT_THAT(images(fakes.encodes()), ElementsAre(1, 2, 3));
}

// The viewer picks monitors as often as it likes, and the bitrate may move faster than the
// worker turns: what waits for the worker is the newest command of each kind, nothing older.
TEST_F(MediaWorkerTest, WaitingCommandsKeepOnlyTheNewestOfEachKind) {
  fakes.screen->add(Image{0ns});
  fakes.screen->add([&] {
    // A thousand commands of each kind pile up before the worker's next run_commands. Only the
    // newest SelectMonitor and SetBitrate wait, so monitor 7 is never opened and only 1000 + 999
    // reaches the encoder.
    for (std::uint32_t i = 0; i < 1000; ++i) {
      send(SelectMonitor{7});
      send(SetBitrate{1000 + i});
    }
    send(SelectMonitor{1});
  });
  fakes.screen->add(Image{});
  fakes.screen->add(Image{});

  run();

  EXPECT_THAT(fakes.screen->requests(),
              ElementsAre(CapturerRequest{Backend::Duplication, std::nullopt},
                          CapturerRequest{Backend::Duplication, 1}));
  EXPECT_THAT(fakes.encoder->bitrates, ElementsAre(1999));
  // No failure line shows that monitor 7 was never opened at all.
  EXPECT_THAT(log.with("switching monitor failed"), IsEmpty());
}

TEST_F(MediaWorkerTest, LostCaptureIsRecreatedThenGdiAndTheLastImageKeepsGoing) {
  const CaptureError denied = CaptureError::os("DuplicateOutput: E_ACCESSDENIED");
  fakes.screen->add(Image{0ns});
  // Queues two duplication refusals for the next opens, so the first recovery fails on both the
  // output and the primary.
  fakes.screen->add([&] {
    fakes.screen->fail_next(Backend::Duplication, denied);
    fakes.screen->fail_next(Backend::Duplication, denied);
  });
  // Three losses with no image between them. recovery_attempts_ climbs 1, 2, 3, and the third
  // attempt goes past kDuplicationRecoveries to GDI.
  for (int i = 0; i < 3; ++i) fakes.screen->add(CaptureError::access_lost());
  fakes.screen->add(Idle{2s});
  fakes.screen->add(Image{});
  // take_image resets recovery_attempts_, so this loss starts again at duplication of output 0.
  fakes.screen->add(CaptureError::access_lost());  // after an image: duplication again

  run();

  // Recovery 1 is refused on output 0 and on the primary. Recovery 2 opens output 0, recovery 3
  // opens GDI on 0, and the loss after image 2 opens output 0 again.
  EXPECT_THAT(
      fakes.screen->requests(),
      ElementsAre(CapturerRequest{Backend::Duplication, std::nullopt},
                  CapturerRequest{Backend::Duplication, 0},
                  CapturerRequest{Backend::Duplication, std::nullopt},
                  CapturerRequest{Backend::Duplication, 0}, CapturerRequest{Backend::Gdi, 0},
                  CapturerRequest{Backend::Duplication, 0}));
  // One kAccessLostPause per loss, and no 100 ms pause, because lost access takes the recover
  // path.
  EXPECT_THAT(fakes.clock->sleeps(), ElementsAre(200ms, 200ms, 200ms, 200ms));
  // Only the first loss is warned, since the warning fires at count 1 and then at each hundredth.
  EXPECT_THAT(log.with("capture access lost; recreating"),
              ElementsAre("WARN crv_agent::media: capture access lost; recreating monitor=0 "
                          "times=1"));
  EXPECT_THAT(log.with("recreating capturer failed"),
              ElementsAre("ERROR crv_agent::media: recreating capturer failed error=\"os error: "
                          "DuplicateOutput: E_ACCESSDENIED\""));
  EXPECT_THAT(log.with("switching to GDI capture"),
              ElementsAre("INFO crv_agent::media: switching to GDI capture desktop=\"Winlogon\""));
  EXPECT_EQ(monitor().get().version, 3u);  // each recreated capturer is published

  // The last image is sent again (first as a keyframe, then once per second) until the new
  // capturer delivers one.
  const auto calls = fakes.encodes();
  ASSERT_GE(calls.size(), 4u);
  // recover uses adopt, not replace, so image 1 stays cached. The flag it raises forces the next
  // repeat of that image.
  EXPECT_EQ(calls[1].image, 1u);
  EXPECT_TRUE(calls[1].force);
  EXPECT_EQ(calls[2].image, 1u);
  EXPECT_FALSE(calls[2].force);
  EXPECT_GE(calls[2].at - calls[1].at, 1s);
  EXPECT_EQ(calls.back().image, 2u);
}

// GDI never reports lost access, so nothing else would ever take the worker off it: a secure
// desktop prompt (duplication refused while it is up) must not cost the rest of the session.
TEST(MediaWorkerGdiTest, DuplicationIsTriedAgainEveryFewSecondsWhileOnGdi) {
  const CaptureError denied = CaptureError::os("DuplicateOutput: Access is denied. (0x80070005)");
  struct Case {
    const char* name;
    int access_lost;  // in a row after the first image; 0: duplication refused at set-up
    int refusals;     // of duplication after the first image, the first retry's included
    std::optional<std::uint32_t> gdi_index;
    std::uint64_t published;  // versions of the active monitor in the end
  };
  // Lost three times: two recoveries that try the output and the primary, then GDI.
  for (const Case& c :
       {Case{"refused at set-up", 0, 1, std::nullopt, 1}, Case{"lost three times", 3, 5, 0, 2}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    Screen& screen = *h.fakes.screen;
    if (c.access_lost == 0) {
      // Support mode on the secure desktop: the fresh thread cannot follow it either.
      h.fakes.desktop->add(FakeDesktop::fails("OpenInputDesktop: Access is denied. (0x80070005)"));
      // An os refusal, so note_duplication_lacking does not stop the retries.
      screen.fail_next(Backend::Duplication, denied);
    }
    screen.add(Image{0ns});
    screen.add([&] {
      for (int i = 0; i < c.refusals; ++i) screen.fail_next(Backend::Duplication, denied);
    });
    for (int i = 0; i < c.access_lost; ++i) screen.add(CaptureError::access_lost());
    // Four seconds on GDI. The first retry falls at 3 s and is refused, and it restarts the retry
    // clock.
    screen.add(Idle{4s});
    screen.add(Image{});  // still from GDI
    // The second retry comes 3 s after the first, inside these three seconds, and succeeds.
    screen.add(Idle{3s});
    screen.add(Image{});  // from duplication again
    screen.add(Idle{10s});

    h.run();

    const auto requests = screen.requests();
    ASSERT_GE(requests.size(), 3u);
    // From the GDI request on, only the two timed retries of output 0 may follow.
    const auto on_gdi =
        std::find(requests.begin(), requests.end(), CapturerRequest{Backend::Gdi, c.gdi_index});
    ASSERT_NE(on_gdi, requests.end());
    const std::vector<CapturerRequest> after_gdi(on_gdi + 1, requests.end());
    EXPECT_THAT(after_gdi, ElementsAre(CapturerRequest{Backend::Duplication, 0},
                                       CapturerRequest{Backend::Duplication, 0}));
    if (after_gdi.size() == 2) {
      // adopt starts the retry clock when GDI is installed, and retry_duplication restarts it on
      // every try. The check runs once per turn, and a turn waits at most one interval, so a retry
      // can be up to one interval late.
      EXPECT_GE(after_gdi[0].at - on_gdi->at, 3s);
      EXPECT_LE(after_gdi[0].at - on_gdi->at, 3s + kInterval);
      EXPECT_GE(after_gdi[1].at - after_gdi[0].at, 3s);
      EXPECT_LE(after_gdi[1].at - after_gdi[0].at, 3s + kInterval);
    }
    EXPECT_THAT(h.log.with("switching back to Desktop Duplication"),
                ElementsAre("INFO crv_agent::media: switching back to Desktop Duplication "
                            "monitor=0"));
    // Installed as after a recovery: published, and its first image is a keyframe.
    EXPECT_EQ(h.monitor().get().version, c.published);
    const auto calls = h.fakes.encodes();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().image, 3u);
    // retry_duplication raises the keyframe flag, so some encode within one interval of the
    // successful retry is forced.
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const EncodeCall& e) {
      return e.force && e.at > after_gdi.back().at && e.at <= after_gdi.back().at + kInterval;
    }));
  }
}

// A system without duplication answers the same every time, and each try costs a device
// creation (a visible stall where that is slow): only a refusal that may pass is tried again.
TEST(MediaWorkerGdiTest, DuplicationTheSystemLacksIsNotTriedAgain) {
  const CaptureError missing = CaptureError::unsupported("DuplicateOutput: not implemented");
  const CaptureError denied = CaptureError::os("DuplicateOutput: Access is denied. (0x80070005)");
  struct Case {
    const char* name;
    CaptureError at_set_up, later;  // duplication's answers: at set-up, then to every retry
    std::size_t retries;            // in 10 s on GDI
    std::optional<CaptureError> given_up;
  };
  // Only an Unsupported answer sets duplication_lacking_, whether at set-up or from a retry. os
  // refusals and lost access keep retrying every 3 s, which over the 10 s means tries at about 3,
  // 6 and 9 s.
  const Case cases[] = {
      {"lacking from the start", missing, missing, 0, missing},
      {"lacking from the first retry", denied, missing, 1, missing},
      {"refused", denied, denied, 3, std::nullopt},
      {"lost", CaptureError::access_lost(), CaptureError::access_lost(), 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Screen& screen = *h.fakes.screen;
    screen.fail_next(Backend::Duplication, c.at_set_up);
    // Five queued answers outlast the at most three retries, so every retry gets c.later.
    for (int i = 0; i < 5; ++i) screen.fail_next(Backend::Duplication, c.later);
    screen.add(Image{0ns});
    screen.add(Idle{10s});
    screen.add(Image{});

    h.run();

    const auto requests = screen.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], (CapturerRequest{Backend::Duplication, std::nullopt}));
    // Set-up's GDI fallback asks with no index. The retries then name the index the GDI capturer
    // reports, 0.
    EXPECT_EQ(requests[1], (CapturerRequest{Backend::Gdi, std::nullopt}));
    EXPECT_EQ(std::vector(requests.begin() + 2, requests.end()),
              std::vector(c.retries, CapturerRequest{Backend::Duplication, 0}));
    std::vector<std::string> given_up;
    // The give-up line is logged once, with the Unsupported answer that caused it.
    if (c.given_up) {
      given_up.push_back(
          "INFO crv_agent::media: Desktop Duplication is not available; staying on GDI "
          "error=\"" +
          c.given_up->text() + "\"");
    }
    EXPECT_EQ(h.log.with("Desktop Duplication is not available; staying on GDI"), given_up);
    EXPECT_THAT(images(h.fakes.encodes()), Contains(2u));  // GDI goes on delivering
  }
}

TEST_F(MediaWorkerTest, LostCaptureWarningsAreSparse) {
  fakes.screen->add(Image{0ns});
  // Two hundred losses with no image between them. recovery_attempts_ only grows, so the GDI
  // switch is announced just once, at attempt three.
  for (int i = 0; i < 200; ++i) fakes.screen->add(CaptureError::access_lost());

  run();

  // The count check in recover lets through 1, 100 and 200 only.
  EXPECT_THAT(
      log.with("capture access lost; recreating"),
      ElementsAre("WARN crv_agent::media: capture access lost; recreating monitor=0 times=1",
                  "WARN crv_agent::media: capture access lost; recreating monitor=0 "
                  "times=100",
                  "WARN crv_agent::media: capture access lost; recreating monitor=0 "
                  "times=200"));
  EXPECT_EQ(log.with("switching to GDI capture").size(), 1u);
}

TEST_F(MediaWorkerTest, OtherCaptureErrorsPauseAndRetry) {
  fakes.screen->add(Image{0ns});
  // Any error other than AccessLost keeps the capturer. turn logs it, sleeps kCaptureErrorPause
  // and captures again from the same capturer.
  fakes.screen->add(CaptureError::os("AcquireNextFrame: device removed"));
  fakes.screen->add(Image{});

  run();

  EXPECT_THAT(log.with("capture failed"),
              ElementsAre("ERROR crv_agent::media: capture failed error=\"os error: "
                          "AcquireNextFrame: device removed\""));
  EXPECT_THAT(fakes.clock->sleeps(), ElementsAre(100ms));
  EXPECT_THAT(images(fakes.encodes()), ElementsAre(1, 2));
}

TEST_F(MediaWorkerTest, StopSetBeforeTheLoopEndsAtOnceAndClosesEverything) {
  // Set-up still runs in full, answering the reply and choosing the encoder. Then the loop is
  // skipped and the shutdown path runs.
  stop->store(true);

  EXPECT_FALSE(run().has_value());

  // The reply did carry the channel, and the shutdown's reset of monitor_out closes it.
  const auto active = monitor();
  EXPECT_TRUE(active.is_closed());
  // The cursor and frame senders go when the worker's state is destroyed on return.
  EXPECT_TRUE(cursor->is_closed());
  EXPECT_EQ(frames->try_receive().error(), async::RecvError::closed);
  EXPECT_THAT(fakes.encodes(), IsEmpty());
  EXPECT_THAT(log.lines(),
              ElementsAre("INFO crv_agent::media: video encoder selected encoder=\"Fake H.264\"",
                          "INFO crv_agent::media: media pipeline stopped sent=0 dropped=0"));
}

TEST(MediaWorkerSetUpTest, FailuresAnswerTheStartOrEndALaterGeneration) {
  const CaptureError no_duplication = CaptureError::unsupported("no DXGI 1.2");
  const CaptureError no_gdi = CaptureError::os("BitBlt: Access is denied. (0x80070005)");
  const CaptureError no_encoder = CaptureError::unsupported("no H.264 encoder");
  struct Case {
    const char* name;
    std::optional<CaptureError> duplication, gdi, encoder;
    bool later_generation;
    std::optional<CaptureError> error;  // of the start, or logged by a later generation
  };
  // Every case sets stop first, so a successful set-up ends at once. A failed one returns before
  // the encoder line and before the stop line.
  const Case cases[] = {
      {"gdi fallback", no_duplication, std::nullopt, std::nullopt, false, std::nullopt},
      {"no capturer", no_duplication, no_gdi, std::nullopt, false, no_gdi},
      {"no encoder", std::nullopt, std::nullopt, no_encoder, false, no_encoder},
      {"later generation", no_duplication, no_gdi, std::nullopt, true, no_gdi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    if (c.duplication) t.fakes.screen->fail_next(Backend::Duplication, *c.duplication);
    if (c.gdi) t.fakes.screen->fail_next(Backend::Gdi, *c.gdi);
    t.fakes.encoder->fail_create = c.encoder;
    if (c.later_generation) t.as_later_generation();
    t.stop->store(true);

    EXPECT_FALSE(t.run().has_value());

    std::vector<std::string> expected;
    if (c.duplication) {
      expected.push_back(
          "INFO crv_agent::media: Desktop Duplication unavailable; using GDI error=\"" +
          c.duplication->text() + "\"");
    }
    // note_duplication_lacking runs only after GDI opens, so a GDI failure gives no give-up line.
    if (c.duplication && !c.gdi) {  // every row's duplication failure here is Unsupported
      expected.push_back(
          "INFO crv_agent::media: Desktop Duplication is not available; staying on GDI error=\"" +
          c.duplication->text() + "\"");
    }
    if (c.error && c.later_generation) {
      expected.push_back("ERROR crv_agent::media: restarting capture failed error=\"" +
                         c.error->text() + "\"");
    }
    if (!c.error) {
      expected.push_back("INFO crv_agent::media: video encoder selected encoder=\"Fake H.264\"");
      expected.push_back("INFO crv_agent::media: media pipeline stopped sent=0 dropped=0");
    }
    EXPECT_EQ(t.log.lines(), expected);

    auto answer = t.reply->try_receive();
    // A later generation has no reply sender, so the receiver finds the reply closed. Its monitor
    // channel closes because the failed worker's state, which holds monitor_out, is destroyed.
    if (c.later_generation) {
      EXPECT_EQ(answer.error(), async::RecvError::closed);
      EXPECT_TRUE(t.earlier_monitor->is_closed());
    } else if (c.error) {
      ASSERT_TRUE(answer.has_value());
      ASSERT_FALSE(answer->has_value());
      EXPECT_EQ(answer->error().text(), c.error->text());
      // The reply's error still carries the CaptureError it was made from, found by type.
      EXPECT_THAT(answer->error().find<CaptureError>(), ::testing::Pointee(*c.error));
    } else {
      ASSERT_TRUE(answer.has_value() && answer->has_value());
      EXPECT_EQ((*answer)->get().value, test_monitor(0));
    }
    // A failed set-up also leaves no cursor or frame sender alive after run.
    if (c.error) {
      EXPECT_TRUE(t.cursor->is_closed());
      EXPECT_EQ(t.frames->try_receive().error(), async::RecvError::closed);
    }
  }
}

TEST_F(MediaWorkerTest, FreshThreadWhenTheFollowedDesktopIsLost) {
  // Set-up's switch succeeds and sets initial_switch_ok_. The failure at the first 500 ms check
  // then makes desktop_lost hand the state on.
  fakes.desktop->add(FakeDesktop::switched("Default"));
  fakes.desktop->add(FakeDesktop::fails("OpenInputDesktop: Access is denied. (0x80070005)"));
  fakes.screen->add(Image{0ns});
  fakes.screen->add(Idle{1s});

  auto handed_on = run();

  // The returned state keeps the session's ends. The reply was used up by set-up, while
  // monitor_out and the frame sender stay open and stop was never raised.
  ASSERT_TRUE(handed_on.has_value());
  EXPECT_FALSE(handed_on->reply.has_value());
  ASSERT_TRUE(handed_on->monitor_out.has_value());
  EXPECT_FALSE(monitor().is_closed());  // the next worker publishes on the same channel
  // Only image 1 was encoded, and the hand-off skips the shutdown that resets monitor_out and logs
  // the stop line.
  EXPECT_EQ(units().size(), 1u);
  EXPECT_EQ(frames->try_receive().error(), async::RecvError::empty);  // still open
  EXPECT_FALSE(stop->load());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("INFO crv_agent::media: capture thread on the input desktop desktop=\"Default\"",
                  "INFO crv_agent::media: video encoder selected encoder=\"Fake H.264\"",
                  "INFO crv_agent::media: moving capture to a fresh thread for the new desktop "
                  "reason=\"OpenInputDesktop: Access is denied. (0x80070005)\""));
}

TEST_F(MediaWorkerTest, DesktopThatWasNeverFollowedIsWarnedOncePerText) {
  // initial_switch_ok_ stays false, so each failure only goes through warn_desktop_follow_failure.
  // That function skips a text equal to the last one logged, so two distinct texts give two
  // warnings.
  for (const char* error : {"SetThreadDesktop(Winlogon): x", "SetThreadDesktop(Winlogon): x",
                            "OpenInputDesktop: y", "OpenInputDesktop: y"}) {
    fakes.desktop->add(FakeDesktop::fails(error));
  }
  fakes.screen->add(Image{0ns});
  fakes.screen->add(Idle{2s});

  EXPECT_FALSE(run().has_value());

  EXPECT_EQ(fakes.desktop->calls(), 4);  // set-up, then every 500 ms
  EXPECT_THAT(log.with("cannot follow the input desktop"),
              ElementsAre("WARN crv_agent::media: cannot follow the input desktop "
                          "error=\"SetThreadDesktop(Winlogon): x\"",
                          "WARN crv_agent::media: cannot follow the input desktop "
                          "error=\"OpenInputDesktop: y\""));
}

TEST_F(MediaWorkerTest, DesktopChangeRecapturesOrKeepsTheCapturer) {
  const CaptureError denied = CaptureError::os("DuplicateOutput: E_ACCESSDENIED");
  // The fake desktop answers each switch call in order. Set-up stays, the first 500 ms check
  // switches to Winlogon and the next check to Default.
  fakes.desktop->add(FakeDesktop::stays());
  fakes.desktop->add(FakeDesktop::switched("Winlogon"));
  fakes.desktop->add(FakeDesktop::switched("Default"));
  fakes.screen->add(Image{0ns});
  fakes.screen->add(Idle{600ms});
  // These refusals are queued after the Winlogon switch, so only the Default switch meets them,
  // first on output 0 and then on the primary.
  fakes.screen->add([&] {
    fakes.screen->fail_next(Backend::Duplication, denied);
    fakes.screen->fail_next(Backend::Duplication, denied);
  });
  fakes.screen->add(Idle{1s});
  fakes.screen->add(Image{});

  run();

  EXPECT_THAT(fakes.screen->requests(),
              ElementsAre(CapturerRequest{Backend::Duplication, std::nullopt},
                          CapturerRequest{Backend::Duplication, 0},
                          CapturerRequest{Backend::Duplication, 0},
                          CapturerRequest{Backend::Duplication, std::nullopt}));
  EXPECT_THAT(log.with("input desktop changed"),
              ElementsAre("INFO crv_agent::media: input desktop changed desktop=\"Winlogon\"",
                          "INFO crv_agent::media: input desktop changed desktop=\"Default\""));
  EXPECT_THAT(log.with("capture on the new desktop failed"),
              ElementsAre("WARN crv_agent::media: capture on the new desktop failed "
                          "error=\"os error: DuplicateOutput: E_ACCESSDENIED\""));
  // Only the Winlogon switch replaced the capturer. The failed Default switch keeps the old one
  // and publishes nothing.
  EXPECT_EQ(monitor().get().version, 1u);
  // The image of the old desktop is not sent again; the next one is a keyframe.
  const auto calls = fakes.encodes();
  EXPECT_THAT(images(calls), ElementsAre(1, 2));
  // The second encode is forced by the request follow_desktop raises on every switch, including
  // the one that kept the old capturer.
  EXPECT_THAT(forces(calls), ElementsAre(true, true));
}

}  // namespace
}  // namespace crv::media
