// The service process: the control handler, the event queue between it and the service main, and
// the supervision loop that keeps one machine-mode agent running in the active console session.
// The loop runs on the dispatcher's thread; the handler on the thread the service manager calls it
// on. They meet only in the queue. Platform calls (WTS, tokens, processes) sit behind
// SupervisionPlatform; time and waiting behind SupervisionTime, so that tests run on fake time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace crv {

enum class ServiceEvent { Stop, SessionChanged };

// Unbounded; sending never blocks. Closing wakes the reader, which then sees Closed once the
// queued events are read.
class ServiceEventQueue {
 public:
  enum class Wait { Stop, SessionChanged, Timeout, Closed };
  void send(ServiceEvent event);
  void close();
  Wait wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServiceEvent> events_;
  bool closed_ = false;
};

// The handler's context: the sending end of the queue, released after a stop or shutdown. The
// object itself lives until the process ends, so a control that arrives late is still answered.
class ServiceControlContext {
 public:
  explicit ServiceControlContext(std::shared_ptr<ServiceEventQueue> queue)
      : queue_(std::move(queue)) {}
  void send(ServiceEvent event);
  // Drops the sending end and closes the queue.
  void release();

 private:
  std::mutex mutex_;
  std::shared_ptr<ServiceEventQueue> queue_;
};

// Controls and results as the service manager numbers them.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlSessionChange = 14;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type,
                                     ServiceControlContext& context);

// One started agent process.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  [[nodiscard]] virtual bool has_exited() = 0;
  // 0 when it cannot be read.
  [[nodiscard]] virtual std::uint32_t exit_code() = 0;
  [[nodiscard]] virtual std::uint32_t pid() const = 0;
  // Ends it with exit code 0 (a failure is ignored) and waits up to 5 s for it.
  virtual void terminate() = 0;
};

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

class SupervisionPlatform {
 public:
  virtual ~SupervisionPlatform() = default;
  // The active console session; nullopt when there is none (0xFFFFFFFF).
  virtual std::optional<std::uint32_t> console_session() = 0;
  // `launch_agent_in_session`: "<exe>" --machine in that session, on winsta0\default.
  virtual Result<std::unique_ptr<AgentProcess>> launch_agent_in_session(
      const std::filesystem::path& executable, std::uint32_t session) = 0;
};

class SupervisionTime {
 public:
  virtual ~SupervisionTime() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
  // The next event, or Timeout once `deadline` has come.
  virtual ServiceEventQueue::Wait wait_until(std::chrono::steady_clock::time_point deadline) = 0;
};

// Supervises until Stop or a closed queue, then ends a running agent.
void run_supervision(SupervisionPlatform& platform, SupervisionTime& time,
                     const std::filesystem::path& executable);

// The process id of the agent the loop runs now (0: none), for the control pipe's check that its
// client is that agent.
std::atomic<std::uint32_t>& supervised_agent_pid();

// The delay before the next start after an agent ran for `run_time` (nullopt: unknown):
// doubled up to 60 s after a run under 30 s, else back to 1 s.
std::chrono::seconds next_restart_delay(
    std::chrono::seconds previous, std::optional<std::chrono::steady_clock::duration> run_time);

// The service main as the dispatcher calls it (service_process_win.cpp); returns when the
// service has stopped.
void run_service();

}  // namespace crv
