// Ctrl+C for the runtime: from construction on, catches the stop signals (SIGINT and SIGTERM;
// SIGBREAK too where it exists, as on Windows) and remembers the first one, so a wait that
// starts late still sees it. Use on the runtime's executor. Destroying it releases the signals;
// a pending wait() then throws operation_aborted (and a race must not outlive its sources).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace crv::async {

class CtrlC {
 public:
  explicit CtrlC(const boost::asio::any_io_executor& executor);
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;
  ~CtrlC();

  // The signal caught, if any.
  [[nodiscard]] std::optional<int> signal() const;
  // Completes with the signal caught (at once when one was).
  boost::asio::awaitable<int> wait() const;
  // Completes once a signal was caught; for races.
  boost::asio::awaitable<void> ready() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Completes on the next stop signal; signals that came before the call are not seen.
boost::asio::awaitable<int> ctrl_c();

}  // namespace crv::async
