/*
 * Carries service controls from the handler thread to the supervision loop, and runs that loop.
 * handle_service_control turns each control into a ServiceEvent and sends it through
 * ServiceControlContext into the shared ServiceEventQueue. run_supervision waits on that queue
 * through SupervisionTime in rounds of at most one second. In each round it restarts an exited
 * agent after next_restart_delay, moves the agent when the console session changes, and ends it on
 * Stop or a closed queue. supervised_agent_pid mirrors the running agent's process id and is 0
 * whenever none runs.
 */
#include "crv-agent/service/service_process.h"

#include <algorithm>

#include "base/log.h"
#include "crv-agent/lib/log_targets.h"

namespace crv {
namespace {

using std::chrono::seconds;

}  // namespace

void ServiceEventQueue::send(ServiceEvent event) {
  {
    std::lock_guard lock(mutex_);
    // An event sent after close is dropped, so nothing is queued once the reader may have left.
    if (closed_) return;
    events_.push_back(event);
  }
  // One notify is enough because the supervision loop is the single reader of the queue.
  changed_.notify_one();
}

void ServiceEventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_one();
}

ServiceEventQueue::Wait ServiceEventQueue::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before any waiting, so a deadline already past returns at once with
  // whatever is queued.
  changed_.wait_until(lock, deadline, [&] { return !events_.empty() || closed_; });
  // Queued events win over closing: a Stop sent just before close is still read as Stop, and
  // Closed comes only once the queue is empty.
  if (!events_.empty()) {
    const auto event = events_.front();
    events_.pop_front();
    return event == ServiceEvent::Stop ? Wait::Stop : Wait::SessionChanged;
  }
  return closed_ ? Wait::Closed : Wait::Timeout;
}

void ServiceControlContext::send(ServiceEvent event) {
  std::lock_guard lock(mutex_);
  if (queue_) queue_->send(event);
}

void ServiceControlContext::release() {
  std::lock_guard lock(mutex_);
  if (queue_) queue_->close();
  queue_.reset();
}

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type,
                                     ServiceControlContext& context) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      // Sending must come before release, because release drops the queue and any later send does
      // nothing.
      context.send(ServiceEvent::Stop);
      context.release();
      return kNoError;
    case kControlPreshutdown:
      // Not accepted, so not expected; should it come, it still ends the service cleanly.
      context.release();
      return kErrorCallNotImplemented;
    case kControlSessionChange:
      // Only event types 1 through 11 are passed on; any other type answers 120 without waking the
      // loop.
      if (event_type < 1 || event_type > 11) return kErrorCallNotImplemented;
      context.send(ServiceEvent::SessionChanged);
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

std::chrono::seconds next_restart_delay(
    std::chrono::seconds previous, std::optional<std::chrono::steady_clock::duration> run_time) {
  // Example: a previous delay of 8 s and a 40 s run give 1 s. A previous delay of 32 s and a 29 s
  // run give min(64, 60) = 60 s. An unknown run time always doubles.
  if (run_time && *run_time >= seconds(30)) return seconds(1);
  return std::min(previous * 2, seconds(60));
}

void run_supervision(SupervisionPlatform& platform, SupervisionTime& time,
                     const std::filesystem::path& executable) {
  struct Agent {
    std::unique_ptr<AgentProcess> process;
    std::uint32_t session = 0;
    std::chrono::steady_clock::time_point started;
  };
  std::optional<Agent> agent;
  seconds delay(1);
  auto next_launch = time.now();

  for (;;) {
    // Because each wait is capped at one second, an exit is noticed within about a second even
    // when no event arrives.
    const auto wait = time.wait_until(time.now() + seconds(1));
    if (wait == ServiceEventQueue::Wait::Stop || wait == ServiceEventQueue::Wait::Closed) break;
    const auto console = platform.console_session();
    const auto now = time.now();

    if (agent && agent->process->has_exited()) {
      const auto code = agent->process->exit_code();
      // If the clock reads earlier than the start time, the run time is unknown, which doubles the
      // delay rather than resetting it.
      const auto run_time =
          now >= agent->started
              ? std::optional<std::chrono::steady_clock::duration>(now - agent->started)
              : std::nullopt;
      delay = next_restart_delay(delay, run_time);
      log::warn(kServiceTarget, "agent exited",
                {{"code", code}, {"retry_in", log::Seconds(delay)}});
      next_launch = now + delay;
      agent.reset();
      supervised_agent_pid().store(0);
    }
    // An empty optional never equals a session number, so losing the console also ends the agent.
    if (agent && agent->session != console) {
      log::info(kServiceTarget, "console session changed",
                {{"from", agent->session}, {"to", console.value_or(kNoConsoleSession)}});
      agent->process->terminate();
      agent.reset();
      supervised_agent_pid().store(0);
      // The agent is relaunched in this same round, and the restart delay is left unchanged.
      next_launch = now;
    }
    if (agent || !console || now < next_launch) continue;

    auto launched = platform.launch_agent_in_session(executable, *console);
    if (launched) {
      supervised_agent_pid().store((*launched)->pid());
      agent = Agent{std::move(*launched), *console, now};
      log::info(kServiceTarget, "agent started", {{"session", *console}});
    } else {
      log::error(kServiceTarget, "starting the agent failed",
                 {{"error", launched.error().text()}, {"session", *console}});
      // A failed start is retried after 5 s and leaves the backoff delay untouched.
      next_launch = now + seconds(5);
    }
  }
  if (agent) agent->process->terminate();
  supervised_agent_pid().store(0);
}

std::atomic<std::uint32_t>& supervised_agent_pid() {
  // The static is initialised once on first use, in a thread-safe way; the control pipe reads it
  // from another thread.
  static std::atomic<std::uint32_t> pid{0};
  return pid;
}

}  // namespace crv
