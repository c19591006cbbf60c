#include "crv-veltrin/status_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

namespace crv::veltrin {

void report_window_rect(WindowHost& host, Shared& shared) {
  if (shared.regions) shared.regions->report(region_list(host.query_main_window()));
}

boost::asio::awaitable<void> run_status_task(WindowHost& host, async::Receiver<AgentEvent> events,
                                             std::shared_ptr<Shared> shared) {
  for (;;) {
    auto next = events.receive();
    auto event = co_await std::move(next);
    if (!event) co_return;
    UiEffects effects;
    UiState copy;
    {
      std::lock_guard lock(shared->ui_mutex);
      effects = fold_agent_event(shared->ui_state, *event);
      copy = clone_ui_state(shared->ui_state);
    }
    const bool window = host.main_window_exists();
    // A newly connected (or restarted) agent learns the window's region this way.
    if (effects.report_window_rect && window) report_window_rect(host, *shared);
    if (effects.emit) host.emit_state_change(serialize_ui_state(copy));
    if (!window) continue;
    if (effects.bring_forward) {
      host.unminimize();
      host.show();
      host.set_focus();
      host.request_attention();
    }
    if (effects.always_on_top) host.set_always_on_top(*effects.always_on_top);
  }
}

void spawn_status_task(const boost::asio::any_io_executor& executor, WindowHost& host,
                       async::Receiver<AgentEvent> events, std::shared_ptr<Shared> shared) {
  boost::asio::co_spawn(executor, run_status_task(host, std::move(events), std::move(shared)),
                        boost::asio::detached);
}

}  // namespace crv::veltrin
