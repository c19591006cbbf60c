/*
 * Drives run_supervision on fake time with a fake platform, and tests the control handler and the
 * event queue on their own. FakeTime moves each wait to its deadline or to the next scripted step,
 * and that step's action may change FakePlatform's console session. FakePlatform records each
 * launch and each failure at the elapsed whole second, and hands out agents that exit after
 * scripted run times. The Supervision fixture sends info-level log lines into a shared string so
 * the tests can search them, and restores the previous subscriber afterwards.
 */
#include "crv-agent/service/service_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/log.h"

namespace crv {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

class CapturedLog final : public log::Sink {
 public:
  explicit CapturedLog(std::shared_ptr<std::string> lines) : lines_(std::move(lines)) {}
  // Lines are appended without separators, because the tests only search the text for substrings.
  void write(std::string_view line) override { *lines_ += line; }

 private:
  std::shared_ptr<std::string> lines_;
};

// Fake time: waits jump to the deadline or to the next scripted moment, whose action may change
// the console session and deliver an event. After `end` every wait answers Stop.
class FakeTime final : public SupervisionTime {
 public:
  struct Step {
    std::chrono::milliseconds at;
    std::function<void()> action;
    ServiceEventQueue::Wait result = ServiceEventQueue::Wait::Timeout;
  };
  Time now() override { return now_; }
  ServiceEventQueue::Wait wait_until(Time deadline) override {
    // A step fires only if it falls at or before this wait's deadline; this is how a step at 5.3 s
    // ends the wait that would have run to 6 s.
    if (!script.empty() && start + script.front().at <= deadline) {
      auto step = std::move(script.front());
      script.erase(script.begin());
      // max keeps time from going backwards if a step lies behind the current time.
      now_ = std::max(now_, start + step.at);
      if (step.action) step.action();
      return step.result;
    }
    now_ = deadline;
    // The comparison is strict: with end at 90 s, the wait ending at 90 s still times out, and the
    // one ending at 91 s answers Stop.
    return now_ - start > end ? ServiceEventQueue::Wait::Stop : ServiceEventQueue::Wait::Timeout;
  }
  [[nodiscard]] seconds elapsed() const {
    return std::chrono::duration_cast<seconds>(now_ - start);
  }

  Time start{std::chrono::hours(1)};
  Time now_ = start;
  seconds end{600};
  std::vector<Step> script;
};

// Agents that end after scripted run times; the console session can be changed by the script.
class FakePlatform final : public SupervisionPlatform {
 public:
  explicit FakePlatform(FakeTime& time) : time_(time) {}

  struct Launch {
    seconds at;
    std::uint32_t session;
  };
  struct Agent final : AgentProcess {
    FakeTime* time;
    std::optional<Time> exits_at;
    // Shared with the platform, which outlives the loop that frees this record.
    std::shared_ptr<bool> terminated = std::make_shared<bool>(false);
    std::uint32_t code = 3;
    std::uint32_t id = 0;
    bool has_exited() override { return *terminated || (exits_at && time->now() >= *exits_at); }
    // A terminated agent reports code 0, matching the exit code the Windows terminate uses.
    std::uint32_t exit_code() override { return *terminated ? 0 : code; }
    [[nodiscard]] std::uint32_t pid() const override { return id; }
    void terminate() override { *terminated = true; }
  };

  std::optional<std::uint32_t> console_session() override { return console; }
  Result<std::unique_ptr<AgentProcess>> launch_agent_in_session(const std::filesystem::path& exe,
                                                                std::uint32_t session) override {
    EXPECT_EQ(exe, std::filesystem::path("/opt/corvane/crv.exe"));
    if (failures > 0) {
      --failures;
      failed_at.push_back(time_.elapsed());
      return fail(Error::os("CreateProcessAsUserW", 5));
    }
    launches.push_back({time_.elapsed(), session});
    auto agent = std::make_unique<Agent>();
    agent->time = &time_;
    // Ids start at 101 and follow launch order; failed launches consume no id.
    agent->id = 100 + static_cast<std::uint32_t>(launches.size());
    if (!run_times.empty()) {
      agent->exits_at = time_.now() + run_times.front();
      run_times.erase(run_times.begin());
    }
    terminated.push_back(agent->terminated);
    return std::unique_ptr<AgentProcess>(std::move(agent));
  }

  std::optional<std::uint32_t> console = 1;
  int failures = 0;
  std::vector<seconds> run_times;  // the next agents' run times; afterwards they keep running
  std::vector<Launch> launches;
  std::vector<seconds> failed_at;
  std::vector<std::shared_ptr<bool>> terminated;  // per launched agent, in launch order

 private:
  FakeTime& time_;
};

struct Supervision : ::testing::Test {
  Supervision() {
    auto subscriber = std::make_shared<log::Subscriber>();
    // The tests search both info lines and the warn "agent exited" lines, so the filter has to let
    // info through.
    subscriber->filter = *log::Filter::parse("info");
    subscriber->sink = std::make_unique<CapturedLog>(lines);
    previous = log::swap_for_testing(subscriber);
  }
  ~Supervision() override { log::swap_for_testing(previous); }
  void run() { run_supervision(platform, time, "/opt/corvane/crv.exe"); }

  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  std::shared_ptr<log::Subscriber> previous;
  FakeTime time;
  FakePlatform platform{time};
};

TEST_F(Supervision, CrashingAgentIsRestartedWithDoublingDelayAndResetAfterALongRun) {
  platform.run_times = {seconds(3), seconds(3), seconds(3), seconds(3), seconds(40)};
  time.end = seconds(90);
  run();
  // Exits at 4, 9, 16, 27 and 83: restarts 2, 4, 8, 16 and then 1 s later.
  const std::vector<seconds> want = {seconds(1),  seconds(6),  seconds(13),
                                     seconds(24), seconds(43), seconds(84)};
  // There are six launches because the sixth agent has no run time left, so it keeps running until
  // the wait at 91 s answers Stop.
  ASSERT_EQ(platform.launches.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(platform.launches[i].at, want[i]) << i;
  EXPECT_NE(lines->find("agent exited code=3 retry_in=16s"), std::string::npos) << *lines;
  EXPECT_NE(lines->find("agent exited code=3 retry_in=1s"), std::string::npos) << *lines;
  EXPECT_TRUE(*platform.terminated.back());  // ended when the loop stopped
}

TEST_F(Supervision, DelayTable) {
  // Each case is a previous delay and a run time. 1 s with a 3 s run gives 2 s. 32 s doubles to 64
  // s and is capped at 60 s. 60 s stays at the cap. An unknown run time doubles 16 s to 32 s.
  const std::pair<seconds, std::optional<seconds>> cases[] = {
      {seconds(1), seconds(3)},
      {seconds(32), seconds(29)},
      {seconds(60), seconds(0)},
      {seconds(16), std::nullopt},
  };
  const seconds want[] = {seconds(2), seconds(60), seconds(60), seconds(32)};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(next_restart_delay(cases[i].first, cases[i].second), want[i]) << i;
  }
  // A run of exactly 30 s counts as a long run and resets the delay.
  EXPECT_EQ(next_restart_delay(seconds(60), seconds(30)), seconds(1));
}

TEST_F(Supervision, SessionChangeMovesTheAgentAtOnce) {
  time.end = seconds(20);
  // The first step cuts short the wait due at 6 s, at 5.3 s. Launch times are recorded in whole
  // seconds, so this launch shows as 5 s.
  time.script = {
      {seconds(5) + std::chrono::milliseconds(300), [&] { platform.console = 2; },
       ServiceEventQueue::Wait::SessionChanged},
      {seconds(10), [&] { platform.console = std::nullopt; }},
  };
  run();
  ASSERT_EQ(platform.launches.size(), 2u);
  EXPECT_EQ(platform.launches[1].session, 2u);
  EXPECT_EQ(platform.launches[1].at, seconds(5));  // in the round of the notification
  EXPECT_TRUE(*platform.terminated[0]);
  EXPECT_TRUE(*platform.terminated[1]);  // no console session: ended, none started
  EXPECT_NE(lines->find("console session changed from=1 to=2"), std::string::npos) << *lines;
  // 4294967295 is kNoConsoleSession, which is logged when no console session exists.
  EXPECT_NE(lines->find("console session changed from=2 to=4294967295"), std::string::npos);
}

TEST_F(Supervision, LaunchFailuresRetryEveryFiveSeconds) {
  // Failures at 1, 6 and 11 s each push the next try 5 s out, so the first launch comes at 16 s.
  platform.failures = 3;
  time.end = seconds(30);
  run();
  EXPECT_EQ(platform.failed_at, (std::vector<seconds>{seconds(1), seconds(6), seconds(11)}));
  ASSERT_EQ(platform.launches.size(), 1u);
  EXPECT_EQ(platform.launches[0].at, seconds(16));
  EXPECT_NE(lines->find("starting the agent failed"), std::string::npos);
}

TEST_F(Supervision, StopEndsTheLoopAndTheAgent) {
  // This Stop ends the wait due at 3 s, after the agent has started at 1 s.
  time.script = {{seconds(3), nullptr, ServiceEventQueue::Wait::Stop}};
  run();
  ASSERT_EQ(platform.launches.size(), 1u);
  EXPECT_TRUE(*platform.terminated[0]);
  // The pid is a process-wide static, so it must be back at 0 once the loop ends.
  EXPECT_EQ(supervised_agent_pid().load(), 0u);
}

TEST(ServiceControl, HandlerTable) {
  struct Case {
    std::uint32_t control, event_type, want;
    std::optional<ServiceEventQueue::Wait> event;
  };
  using W = ServiceEventQueue::Wait;
  // Each case reads a fresh queue with a deadline already past, so a missing event shows as
  // Timeout. A control the handler does not know, such as 2, answers 120.
  const Case cases[] = {
      {kControlStop, 0, 0, W::Stop},
      {kControlShutdown, 0, 0, W::Stop},
      {kControlSessionChange, 1, 0, W::SessionChanged},
      {kControlSessionChange, 11, 0, W::SessionChanged},
      {kControlSessionChange, 0, 120, std::nullopt},
      {kControlSessionChange, 12, 120, std::nullopt},
      {kControlInterrogate, 0, 0, std::nullopt},
      {2, 0, 120, std::nullopt},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<ServiceEventQueue>();
    ServiceControlContext context(queue);
    EXPECT_EQ(handle_service_control(c.control, c.event_type, context), c.want) << c.control;
    const auto got = queue->wait_until(std::chrono::steady_clock::now());
    EXPECT_EQ(got, c.event.value_or(W::Timeout)) << c.control << "/" << c.event_type;
  }
}

TEST(ServiceControl, LateControlsAfterStopAreAnsweredAndGoNowhere) {
  auto queue = std::make_shared<ServiceEventQueue>();
  ServiceControlContext context(queue);
  EXPECT_EQ(handle_service_control(kControlStop, 0, context), 0u);
  EXPECT_EQ(queue->wait_until(std::chrono::steady_clock::now()), ServiceEventQueue::Wait::Stop);
  // release already dropped the context's own reference, so this frees the queue. Later controls
  // must neither touch it nor fail.
  queue.reset();  // the service main has ended
  // Sending with no queue does nothing, so the session change still answers 0.
  EXPECT_EQ(handle_service_control(kControlSessionChange, 1, context), 0u);
  EXPECT_EQ(handle_service_control(kControlStop, 0, context), 0u);
  EXPECT_EQ(handle_service_control(kControlInterrogate, 0, context), 0u);
}

TEST(ServiceControl, QueueWakesAWaitingReader) {
  auto queue = std::make_shared<ServiceEventQueue>();
  // The reader may start waiting before or after the send; in both cases it gets the event.
  std::thread sender([queue] { queue->send(ServiceEvent::SessionChanged); });
  EXPECT_EQ(queue->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            ServiceEventQueue::Wait::SessionChanged);
  sender.join();
  // After close, with nothing queued, the reader sees Closed at once instead of waiting out the 30
  // s.
  queue->close();
  EXPECT_EQ(queue->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            ServiceEventQueue::Wait::Closed);
}

}  // namespace
}  // namespace crv
