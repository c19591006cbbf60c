/*
 * Runs loopback_thread against the real Windows source on a machine without a playback device, and
 * skips where one exists. A warn-level subscriber collects the log lines, and a scripted sleep
 * records each wait and sets stop on the third. The test then checks three retry delays, a closed
 * queue and three warnings, each with a non-empty error text.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/loopback.h"
#include "audio/loopback_source.h"
#include "base/log.h"

namespace crv::audio {
namespace {

// The mutex serialises each write with the others; the lines are read only after the thread has
// returned.
struct Lines final : log::Sink {
  void write(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Without a playback device (as under Wine) every attempt fails; the thread warns, waits 1 s and
// tries again until it is stopped, and closes the queue when it ends.
TEST(WasapiLoopback, WithoutADeviceTheThreadRetriesEverySecond) {
  auto probe = open_default_loopback_source();
  if (probe.has_value()) GTEST_SKIP() << "this system has a playback device";
  // Drops the probe's error before the run.
  probe = {};

  auto subscriber = std::make_shared<log::Subscriber>();
  subscriber->filter = *log::Filter::parse("warn");
  auto sink = std::make_unique<Lines>();
  Lines& lines = *sink;
  subscriber->sink = std::move(sink);
  auto previous = log::swap_for_testing(subscriber);

  std::atomic<bool> stop{false};
  std::atomic<bool> enabled{true};
  std::vector<std::chrono::milliseconds> sleeps;
  LoopbackEnvironment env;
  env.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    // Setting stop on the third wait ends the thread after three failed attempts, hence three
    // waits and three warnings.
    if (sleeps.size() == 3) stop = true;
  };
  auto [tx, rx] = async::make_bounded_queue<AudioPacket>(kPacketQueueCapacity);
  loopback_thread(stop, std::move(tx), enabled, kAudioBitrate, env);
  // Restored as soon as the thread returns, so the lines checked below are only those of this run.
  log::swap_for_testing(previous);

  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(3, kRetryDelay));
  EXPECT_EQ(rx.try_receive().error(), async::RecvError::closed);
  ASSERT_EQ(lines.lines.size(), 3u);
  for (const auto& line : lines.lines) {
    EXPECT_NE(line.find(" WARN crv_audio::loopback: audio capture stopped; retrying error=\""),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("retrying error=\"\""), std::string::npos) << line;  // a failure text
  }
}

}  // namespace
}  // namespace crv::audio
