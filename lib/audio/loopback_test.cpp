/*
 * Drives loopback_thread through a scripted device to pin down how it cuts packets, treats silence
 * and the enabled switch, retries failures and pushes to the queue; the last test runs
 * start_audio_capture on a real thread. Harness supplies the environment: open_source hands out a
 * Source that reads whatever the current Period holds, and sleep loads the next Period on each
 * capture wait. Every call on the source is logged in calls and every wait in sleeps. CapturedLog
 * installs an info-level subscriber for one test and restores the previous one when destroyed.
 */
#include "audio/loopback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "audio/synthetic_source.h"
#include "base/log.h"

namespace crv::audio {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::ElementsAre;

// The warnings and infos of one test, whichever thread logged them.
class CapturedLog {
 public:
  CapturedLog() {
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse("info");
    subscriber->sink = std::make_unique<Sink>(*this);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~CapturedLog() { log::swap_for_testing(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  struct Sink final : log::Sink {
    explicit Sink(CapturedLog& l) : log(l) {}
    void write(std::string_view line) override {
      // Drops everything through the first space, and trailing newlines; a line without a space
      // gives npos + 1 == 0 and is kept whole.
      line = line.substr(line.find(' ') + 1);  // after the time
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(log.mutex_);
      log.lines_.emplace_back(line);
    }
    CapturedLog& log;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<log::Subscriber> previous_;
};

// One 10 ms period of a scripted device: what it has ready, and whether audio is switched on
// during it.
struct Period {
  std::vector<float> ready;
  bool enabled = true;
  bool fail_read = false;
};

// Both channels carry the same sine at 0.13 radians per frame; offset continues the phase, so
// tone(875) followed by tone(85, 875) equals one unbroken tone(960).
std::vector<float> tone(std::size_t frames, std::size_t offset = 0) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.25 * std::sin(0.13 * static_cast<double>(offset + i)));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}
// The zero argument lets a case pass -0.0F, which must count as silence just as 0.0F does.
std::vector<float> zeros(std::size_t frames, float zero = 0.0F) {
  return std::vector<float>(frames * kChannels, zero);
}
std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The loop's surroundings: a scripted device behind every attempt and a sleep that advances the
// script; when the script ends, the next sleep sets `stop`.
struct Harness {
  std::atomic<bool> stop{false};
  std::atomic<bool> enabled{true};
  std::deque<Period> periods;
  // Opens that fail before one succeeds, counted down by open_source.
  int failing_opens = 0;
  std::vector<std::string> calls;  // "open", "start", "read", "stop", "close"
  std::vector<std::chrono::milliseconds> sleeps;
  const Period* current = nullptr;
  // The period the source reads from; replaced on each capture wait, and emptied once the script
  // has run out.
  Period now;

  class Source final : public LoopbackSource {
   public:
    explicit Source(Harness& h) : h_(h) {}
    // Logging close here shows in calls when the thread destroyed the source, with or without a
    // stop before it.
    ~Source() override { h_.calls.push_back("close"); }
    Result<void> start() override {
      h_.calls.push_back("start");
      return {};
    }
    Result<void> read(std::vector<float>& samples) override {
      h_.calls.push_back("read");
      // A failing period appends nothing.
      if (h_.now.fail_read) return fail("GetBuffer: device invalidated");
      // Every read appends the whole current period; the period changes only in sleep.
      samples.insert(samples.end(), h_.now.ready.begin(), h_.now.ready.end());
      return {};
    }
    Result<void> stop() override {
      h_.calls.push_back("stop");
      return {};
    }

   private:
    Harness& h_;
  };

  LoopbackEnvironment environment() {
    return {
        .open_source = [this]() -> Result<std::unique_ptr<LoopbackSource>> {
          calls.push_back("open");
          if (failing_opens > 0) {
            --failing_opens;
            return fail("GetDefaultAudioEndpoint: Element not found. (0x80070490)");
          }
          return std::make_unique<Source>(*this);
        },
        .sleep =
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              // A retry wait leaves the script alone and sets stop only when no failing opens and
              // no periods remain, so a script that ends on a failure still ends.
              if (d == kRetryDelay) {
                if (failing_opens == 0 && periods.empty()) stop = true;
                return;
              }
              // The thread reads once more after the wait that sets stop, as the call lists below
              // show, and clearing now makes that read get nothing.
              if (periods.empty()) {
                now = {};
                stop = true;
                return;
              }
              now = std::move(periods.front());
              periods.pop_front();
              // The switch flips between reads, as another thread's change would.
              enabled = now.enabled;
            },
    };
  }

  // Runs the thread body here and returns every packet it queued.
  std::vector<AudioPacket> run(std::size_t capacity = 1000) {
    // The default capacity is far above any test's packet count, so nothing is dropped unless a
    // test passes a smaller one.
    auto [tx, rx] = async::make_bounded_queue<AudioPacket>(capacity);
    loopback_thread(stop, std::move(tx), enabled, kAudioBitrate, environment());
    std::vector<AudioPacket> out;
    for (;;) {
      auto p = rx.try_receive();
      if (!p) {
        EXPECT_EQ(p.error(), async::RecvError::closed);  // the thread's end closed the queue
        return out;
      }
      out.push_back(std::move(*p));
    }
  }
};

TEST(LoopbackThread, CutsCapturedAudioIntoTwentyMillisecondPackets) {
  const std::size_t frame = kFrameSamples;
  // Byte counts are of float samples: 960 frames are 960 × 2 × 4 = 7,680 bytes, 875 frames are
  // 7,000, and 85 more complete the frame. The last three cases show that audio read while
  // disabled is discarded, not held to be sent later.
  const struct {
    const char* name;
    std::vector<Period> periods;
    std::size_t packets;
  } cases[] = {
      {"7,680 bytes give one packet", {{tone(frame)}}, 1},
      {"7,000 bytes give none", {{tone(875)}}, 0},
      {"until more audio arrives", {{tone(875)}, {tone(85, 875)}}, 1},
      {"every ready packet is drained on one wake", {{tone(5 * frame)}}, 5},
      {"digital silence gives no packets", {{zeros(frame)}, {zeros(frame, -0.0F)}}, 0},
      {"the first non-silent frame does",
       {{zeros(frame)}, {concat(zeros(frame - 1), tone(1, 7))}},
       1},
      {"with audio off nothing is sent", {{tone(2 * frame), false}}, 0},
      {"nor later what played while it was off",
       {{tone(frame / 2), false}, {tone(frame / 2, frame / 2), true}},
       0},
      {"audio after switching back on is", {{tone(frame), false}, {tone(frame), true}}, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.periods.assign(c.periods.begin(), c.periods.end());
    const auto packets = h.run();
    EXPECT_EQ(packets.size(), c.packets) << c.name;
    for (const auto& p : packets) {
      EXPECT_EQ(p.duration, 20ms);
      EXPECT_GT(p.data.size(), 0u);
      EXPECT_LE(p.data.size(), kMaxPacketBytes);
    }
    EXPECT_EQ(h.calls.front(), "open") << c.name;
    // An ordinary end stops the stream before the source is destroyed.
    EXPECT_THAT(std::vector(h.calls.end() - 2, h.calls.end()), ElementsAre("stop", "close"))
        << c.name;
    EXPECT_THAT(h.sleeps, Each(kCapturePeriod)) << c.name;
  }
}

TEST(LoopbackThread, NeverWaitsOnTheQueue) {
  // A full queue keeps its first 16 packets and drops the rest.
  Harness full;
  // Twenty packets ready at once against a queue of kPacketQueueCapacity: the thread goes on
  // without waiting, and only the capacity's worth is received.
  full.periods = {{tone(20 * kFrameSamples)}};
  EXPECT_EQ(full.run(kPacketQueueCapacity).size(), kPacketQueueCapacity);

  // Without a receiver the thread keeps capturing until stopped.
  Harness gone;
  gone.periods = {{tone(kFrameSamples)}, {tone(kFrameSamples)}, {tone(kFrameSamples)}};
  auto [tx, rx] = async::make_bounded_queue<AudioPacket>(kPacketQueueCapacity);
  { auto dropped = std::move(rx); }
  loopback_thread(gone.stop, std::move(tx), gone.enabled, kAudioBitrate, gone.environment());
  // Three periods give three reads plus the one after the stopping wait; the closed queue ends
  // nothing early.
  EXPECT_THAT(gone.calls,
              ElementsAre("open", "start", "read", "read", "read", "read", "stop", "close"));
}

TEST(LoopbackThread, RetriesEverySecondAfterAFailure) {
  CapturedLog log;
  Harness h;
  h.failing_opens = 2;  // no playback device, twice
  // Period two fails its read and ends the second attempt; the first and third each hold one full
  // frame.
  h.periods = {{tone(kFrameSamples)}, {{}, true, true}, {tone(kFrameSamples)}};
  const auto packets = h.run();
  // The failed read ends its attempt without stopping the stream; the next attempt opens anew.
  EXPECT_THAT(h.calls, ElementsAre("open", "open", "open", "start", "read", "read", "close", "open",
                                   "start", "read", "read", "stop", "close"));
  // Two retry waits for the failed opens, two capture waits in the first attempt, a retry wait
  // after the failed read, then two capture waits in the second attempt.
  EXPECT_THAT(h.sleeps, ElementsAre(kRetryDelay, kRetryDelay, kCapturePeriod, kCapturePeriod,
                                    kRetryDelay, kCapturePeriod, kCapturePeriod));
  EXPECT_EQ(packets.size(), 2u);
  const std::string no_device =
      " WARN crv_audio::loopback: audio capture stopped; retrying error=\"GetDefaultAudioEndpoint: "
      "Element not found. (0x80070490)\"";
  const std::string started = " INFO crv_audio::loopback: audio loopback capture started";
  // One warning per failure and one info per successful start, in the order they happened.
  EXPECT_THAT(log.lines(), ElementsAre(no_device, no_device, started,
                                       " WARN crv_audio::loopback: audio capture stopped; retrying "
                                       "error=\"GetBuffer: device invalidated\"",
                                       started));
}

// Opens never succeed here, so every wait is a retry wait; the stop set during the third one ends
// the thread after it, and the queue is closed.
TEST(LoopbackThread, EndsAfterTheCurrentWaitWhenStoppedWhileRetrying) {
  Harness h;
  h.failing_opens = 1'000'000;
  auto env = h.environment();
  int waits = 0;
  env.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, kRetryDelay);
    if (++waits == 3) h.stop = true;
  };
  auto [tx, rx] = async::make_bounded_queue<AudioPacket>(kPacketQueueCapacity);
  loopback_thread(h.stop, std::move(tx), h.enabled, kAudioBitrate, env);
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(rx.try_receive().error(), async::RecvError::closed);
}

TEST(LoopbackThread, StoppedBeforeItRunsItTouchesNoDevice) {
  Harness h;
  // Set before the run: no call reaches a source, and run still sees the queue closed.
  h.stop = true;
  EXPECT_TRUE(h.run().empty());
  EXPECT_TRUE(h.calls.empty());
}

// The real thread on a synthetic tone: packets arrive, and the handle's destruction stops and
// joins it, which closes the queue.
TEST(AudioCapture, ThreadQueuesPacketsUntilTheHandleGoes) {
  auto [tx, rx] = async::make_bounded_queue<AudioPacket>(kPacketQueueCapacity);
  LoopbackEnvironment env;
  env.open_source = []() -> Result<std::unique_ptr<LoopbackSource>> {
    // A full frame per read, whatever the clock says.
    return std::make_unique<SyntheticToneSource>(ToneOptions{.frames_per_read = kFrameSamples});
  };
  auto capture = start_audio_capture(std::move(tx), env);
  ASSERT_TRUE(capture.has_value()) << capture.error().chain();
  EXPECT_TRUE(capture->enabled().load());
  std::expected<AudioPacket, async::RecvError> packet = std::unexpected(async::RecvError::empty);
  // Polls up to 500 times at 10 ms for the first packet.
  for (int i = 0; i < 500 && !packet; ++i) {
    std::this_thread::sleep_for(10ms);
    packet = rx.try_receive();
  }
  ASSERT_TRUE(packet.has_value());
  { auto done = std::move(*capture); }
  // Drains what was queued before the join; after that the queue reports closed, not empty.
  while (rx.try_receive()) {
  }
  EXPECT_EQ(rx.try_receive().error(), async::RecvError::closed);
}

}  // namespace
}  // namespace crv::audio
