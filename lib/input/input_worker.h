// The input worker of a session: the OS thread `crv-input`, which injects the viewer's input
// events into the current input desktop in arrival order, keeps the pointer off the protected
// regions, follows the input desktop when it changes, and, however it ends, releases every key
// and button it still holds.
//
// The worker ends once every sender of its queue is gone and the queued events are handled;
// the owner of the returned handle joins the thread (dropping the handle does so).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/async/clock.h"
#include "base/async/thread_queue.h"
#include "base/error.h"
#include "capture/input_desktop.h"
#include "capture/monitor.h"
#include "input/input_event.h"
#include "input/input_record.h"
#include "ipc/protected_regions.h"

namespace crv::input {

// The input desktop is checked again, before the event that comes, once this much has passed.
inline constexpr std::chrono::milliseconds kDesktopCheckInterval{250};

// What the worker uses of the platform; tests replace them.
struct InputWorkerPlatform {
  // Called on the worker thread.
  std::function<std::unique_ptr<InputSink>()> make_sink = create_input_sink;
  std::function<std::expected<capture::DesktopSwitch, std::string>()> switch_desktop =
      capture::switch_to_input_desktop;
  std::shared_ptr<const async::Clock> clock = std::make_shared<async::RealClock>();
};

// The session's handle on its worker. Dropping it closes this sender and then waits for the
// thread, which ends once the other senders (clones held by the session's tasks) are gone too.
struct InputWorker {
  std::jthread thread;  // declared first so that it is joined after `events` is closed
  async::ThreadSender<InputEvent> events;
};

// Starts `crv-input` with a new queue, a share of the process-wide protected-regions store and
// the active monitor. Fails with the operating system's error when the thread cannot be created
// (the queue is then closed).
Result<InputWorker> start_input_worker(capture::MonitorRect monitor,
                                       InputWorkerPlatform platform = {});

// The thread body.
void run_input_worker(async::ThreadReceiver<InputEvent> events, ipc::ProtectedRegions regions,
                      capture::MonitorRect monitor, InputWorkerPlatform platform = {});

// Moves the calling thread to the input desktop if it changed. `last_error` is the last error
// text reported: an error is logged only when its text differs from it, and a switch forgets it.
void follow_input_desktop(
    const std::function<std::expected<capture::DesktopSwitch, std::string>()>& switch_desktop,
    std::optional<std::string>& last_error);

}  // namespace crv::input
