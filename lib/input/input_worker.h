// The input worker of a session: the OS thread `crv-input`, which injects the viewer's input
// events into the current input desktop in arrival order, keeps the pointer off the protected
// regions and the keys out of the receiver's own windows, follows the input desktop when it
// changes, and, however it ends, releases every key and button it still holds.
//
// Before every injection it looks at the viewer's permit: when control is withdrawn, or was
// withdrawn since its last look (though granted again since), it discards what is queued and
// releases what it holds, so nothing the viewer sent before a narrowing is injected after it; a
// long text stops between two characters. Its owner wakes it (recheck) when the permission
// changes, so that this happens also while no input arrives. When some of the viewer's input was
// lost on its way (ReleaseHeld), it releases what the viewer holds, logged once.
//
// Dropping the handle ends the worker without handling what is still queued and waits for it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/async/clock.h"
#include "base/error.h"
#include "capture/input_desktop.h"
#include "capture/monitor.h"
#include "input/input_event.h"
#include "input/input_queue.h"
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

// Whether the viewer may control the desktop now, and how often control was taken away so far.
struct InputControl {
  bool permitted = true;
  std::uint64_t withdrawals = 0;
};

// Asked on the worker thread before each injection and between the characters of a text, so it
// must be quick and thread-safe. Null: always permitted, never withdrawn.
using InputPermit = std::function<InputControl()>;

// The session's handle on its worker. Dropping it shuts the queue (what is queued is discarded,
// also for the other senders) and waits for the thread, which releases what it holds first.
class InputWorker {
 public:
  InputWorker(std::jthread thread, InputSender events)
      : thread(std::move(thread)), events(std::move(events)) {}
  InputWorker(InputWorker&&) noexcept = default;
  InputWorker& operator=(InputWorker&&) = delete;
  ~InputWorker() { events.shut(); }

  std::jthread thread;  // declared first so that it is joined after `events` is shut
  InputSender events;
};

// Starts `crv-input` with a new queue, a share of the process-wide protected-regions store and
// the active monitor. The withdrawals counted so far are read here, before anything can be
// queued: one that comes before the thread's first look still counts. Fails with the operating
// system's error when the thread cannot be created (the queue is then closed).
Result<InputWorker> start_input_worker(capture::MonitorRect monitor, InputPermit permit = {},
                                       InputWorkerPlatform platform = {});

// The thread body, which reads the withdrawals counted so far when it begins.
void run_input_worker(InputReceiver events, ipc::ProtectedRegions regions,
                      capture::MonitorRect monitor, InputPermit permit = {},
                      InputWorkerPlatform platform = {});

// Moves the calling thread to the input desktop if it changed. `last_error` is the last error
// text reported: an error is logged only when its text differs from it, and a switch forgets it.
void follow_input_desktop(
    const std::function<std::expected<capture::DesktopSwitch, std::string>()>& switch_desktop,
    std::optional<std::string>& last_error);

}  // namespace crv::input
