// The status task: the only writer of the shell's UiState. It takes the agent client's events
// one at a time, folds each into the state, sends the whole new state to the page as
// "vl:change", and brings window `main` forward for a connection request and keeps it on top
// while a request or a session exists.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/async/queue.h"
#include "crv-veltrin/shared.h"
#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

// Ends when the event queue closes. `host` must outlive the task.
boost::asio::awaitable<void> run_status_task(WindowHost& host, async::Receiver<AgentEvent> events,
                                             std::shared_ptr<Shared> shared);

void spawn_status_task(const boost::asio::any_io_executor& executor, WindowHost& host,
                       async::Receiver<AgentEvent> events, std::shared_ptr<Shared> shared);

// Sends the window's current region list to the agent (through the shared latest-value sender).
void report_window_rect(WindowHost& host, Shared& shared);

}  // namespace crv::veltrin
