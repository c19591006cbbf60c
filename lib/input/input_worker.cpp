#include "input/input_worker.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/thread.h"
#include "input/input_injector.h"
#include "input/pointer_keep_out.h"

namespace crv::input {
namespace {

constexpr const char* kWorkerTarget = "crv_agent::input";

// Releases what the injector holds when the worker leaves its loop, also by an exception.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(InputInjector& injector) : injector_(injector) {}
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;
  ~ReleaseAtExit() {
    try {
      if (auto r = injector_.release_held_input(); !r) {
        log::warn(kWorkerTarget, "releasing held input failed", {{"error", r.error()}});
      }
    } catch (const std::exception& e) {
      log::warn(kWorkerTarget, "releasing held input failed", {{"error", e.what()}});
    } catch (...) {
      log::warn(kWorkerTarget, "releasing held input failed");
    }
  }

 private:
  InputInjector& injector_;
};

InputControl control_of(const InputPermit& permit) { return permit ? permit() : InputControl{}; }

// Releases what the injector holds now, reporting a failure as the release at exit does.
void release_held(InputInjector& injector, bool quiet = false) {
  if (auto r = injector.release_held_input(quiet); !r) {
    log::warn(kWorkerTarget, "releasing held input failed", {{"error", r.error()}});
  }
}

class Worker {
 public:
  // `stop_typing`: whether a text under way is to stop before its next character.
  Worker(InputInjector& injector, ipc::ProtectedRegions& regions, capture::MonitorRect monitor,
         std::function<bool()> stop_typing)
      : injector_(injector),
        regions_(regions),
        monitor_(monitor),
        stop_typing_(std::move(stop_typing)) {}

  void handle(const InputEvent& event) {
    std::visit([this](const auto& e) { on(e); }, event);
  }

 private:
  static void report(const InjectResult& result) {
    if (!result) log::warn(kWorkerTarget, "input injection failed", {{"error", result.error()}});
  }

  InjectResult move(const ipc::RegionList& regions, std::uint32_t x, std::uint32_t y) {
    const NormalisedPoint p = avoid_protected_regions(monitor_, regions, x, y);
    return injector_.move_pointer_absolute(monitor_, p.x, p.y);
  }

  // Keys go to the foreground window, wherever the pointer is: while it belongs to the receiver
  // (a viewer can give it the focus with keys alone), they could tick back a permission that the
  // person took away. What the viewer holds is let go instead.
  bool keys_held_back() {
    const std::shared_ptr<const std::vector<std::uint32_t>> own = regions_.processes();
    if (own->empty()) return false;
    for (const std::uint32_t process : injector_.foreground_processes()) {
      if (std::binary_search(own->begin(), own->end(), process)) {
        release_held(injector_);
        return true;
      }
    }
    return false;
  }

  void on(const PointerMove& e) { report(move(*regions_.snapshot(), e.x, e.y)); }

  void on(const PointerButton& e) {
    // One list for the test and the move, so both see the same rectangles.
    const std::shared_ptr<const ipc::RegionList> regions = regions_.snapshot();
    const bool press_inside =
        e.down && first_containing(*regions, monitor_pixel(monitor_, e.x, e.y)) != nullptr;
    if (auto moved = move(*regions, e.x, e.y); !moved) {
      report(moved);
      return;
    }
    // A click on the protected window must not reach it; its release is harmless and keeps the
    // button state of the system consistent, so it always goes through.
    if (press_inside) return;
    report(injector_.button(e.button, e.down));
  }

  void on(const Scroll& e) { report(injector_.scroll(e.dx, e.dy)); }
  void on(const Key& e) {
    if (keys_held_back()) return;
    report(injector_.key(e.scancode, e.extended, e.down));
  }
  void on(const TextInput& e) {
    if (keys_held_back()) return;
    report(injector_.text(e.text, stop_typing_));
  }
  void on(const MonitorGeometry& e) { monitor_ = e.rect; }
  // Logged once: a viewer that floods would otherwise have it logged at its own pace.
  void on(const ReleaseHeld&) {
    const bool first = !std::exchange(lost_input_logged_, true);
    if (first) log::warn(kWorkerTarget, "viewer input was lost; releasing what it holds");
    release_held(injector_, !first);
  }

  InputInjector& injector_;
  ipc::ProtectedRegions& regions_;
  capture::MonitorRect monitor_;
  std::function<bool()> stop_typing_;
  bool lost_input_logged_ = false;
};

}  // namespace

void follow_input_desktop(
    const std::function<std::expected<capture::DesktopSwitch, std::string>()>& switch_desktop,
    std::optional<std::string>& last_error) {
  auto result = switch_desktop();
  if (!result) {
    if (last_error != result.error()) {
      log::warn(kWorkerTarget, "input cannot follow the desktop", {{"error", result.error()}});
      last_error = std::move(result.error());
    }
    return;
  }
  if (result->kind == capture::DesktopSwitch::Kind::Switched) {
    log::info(kWorkerTarget, "input follows the desktop", {{"desktop", result->name}});
    last_error.reset();
  }
}

namespace {

void run_worker(InputReceiver events, ipc::ProtectedRegions regions, capture::MonitorRect monitor,
                InputPermit permit, InputWorkerPlatform platform, std::uint64_t withdrawals_seen) {
  std::optional<std::string> desktop_error;
  follow_input_desktop(platform.switch_desktop, desktop_error);
  async::Clock::TimePoint last_check = platform.clock->now();

  // Control withdrawn now, or since the last look (though perhaps given back since).
  const auto withdrawn = [&withdrawals_seen](const InputControl& now) {
    return !now.permitted || now.withdrawals != withdrawals_seen;
  };
  InputInjector injector(platform.make_sink());
  ReleaseAtExit release(injector);
  Worker worker(injector, regions, monitor, [&] { return withdrawn(control_of(permit)); });
  // Nothing that was queued when control went away is injected, even when it has come back since:
  // on every look that finds it withdrawn, what is queued is discarded and what the viewer holds
  // is let go. True when the viewer's input may go on.
  const auto look = [&] {
    const InputControl now = control_of(permit);
    if (!withdrawn(now)) return true;
    withdrawals_seen = now.withdrawals;
    events.discard_viewer_input();
    release_held(injector);
    return false;
  };
  bool dropping = false;
  std::size_t dropped = 0;
  for (;;) {
    InputQueueItem item = events.receive();
    if (std::holds_alternative<QueueEnded>(item)) break;
    if (std::holds_alternative<Recheck>(item)) {
      look();
      continue;
    }
    const InputEvent& event = std::get<InputEvent>(item);
    if (std::holds_alternative<MonitorGeometry>(event)) {
      worker.handle(event);  // the agent's own: it holds whether or not the viewer may control
      continue;
    }
    const async::Clock::TimePoint now = platform.clock->now();
    if (now - last_check >= kDesktopCheckInterval) {
      last_check = now;
      follow_input_desktop(platform.switch_desktop, desktop_error);
    }
    // A release of what the viewer holds needs no permission.
    if (!std::holds_alternative<ReleaseHeld>(event) && !look()) continue;
    worker.handle(event);
    // A text may have stopped halfway for a narrowing: act on it now, not at the next event.
    if (std::holds_alternative<TextInput>(event)) look();
    if (const std::size_t n = events.take_dropped(); n != 0) {
      dropped += n;
      if (!std::exchange(dropping, true)) {
        log::warn(kWorkerTarget,
                  "input arrives faster than it can be injected; dropping the excess");
      }
    }
  }
  dropped += events.take_dropped();
  if (dropped != 0) log::info(kWorkerTarget, "viewer input dropped", {{"count", dropped}});
}

}  // namespace

void run_input_worker(InputReceiver events, ipc::ProtectedRegions regions,
                      capture::MonitorRect monitor, InputPermit permit,
                      InputWorkerPlatform platform) {
  const std::uint64_t withdrawals = control_of(permit).withdrawals;
  run_worker(std::move(events), std::move(regions), monitor, std::move(permit), std::move(platform),
             withdrawals);
}

Result<InputWorker> start_input_worker(capture::MonitorRect monitor, InputPermit permit,
                                       InputWorkerPlatform platform) {
  ipc::ProtectedRegions regions = ipc::ProtectedRegions::instance();
  const std::uint64_t withdrawals = control_of(permit).withdrawals;
  auto [sender, receiver] = make_input_queue();
  try {
    std::jthread thread([receiver = std::move(receiver), regions = std::move(regions), monitor,
                         permit = std::move(permit), platform = std::move(platform),
                         withdrawals]() mutable {
      name_current_thread("crv-input");
      try {
        run_worker(std::move(receiver), std::move(regions), monitor, std::move(permit),
                   std::move(platform), withdrawals);
      } catch (const std::exception& e) {
        log::error(kWorkerTarget, "input worker failed", {{"error", e.what()}});
      } catch (...) {
        log::error(kWorkerTarget, "input worker failed");
      }
    });
    return InputWorker(std::move(thread), std::move(sender));
  } catch (const std::system_error& e) {
    return fail(Error::os(std::string("creating thread crv-input: ") + e.what(), e.code().value()));
  }
}

}  // namespace crv::input
