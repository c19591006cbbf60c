/*
 * CtrlC keeps a signal_set and a watch pair in a shared State. The constructor registers the stop
 * signals and arms one async_wait. Its handler writes the signal number into the watch, so
 * signal(), wait() and ready() read the watch and not the signal set. Watch version 0 means
 * nothing caught yet.
 */
#include "base/async/ctrl_c.h"

#include <boost/asio/error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>

#include "base/async/watch.h"

namespace crv::async {

struct CtrlC::State {
  explicit State(const boost::asio::any_io_executor& executor)
      : signals(executor), caught(make_watch(0)) {}

  boost::asio::signal_set signals;
  // Version 0 until a signal is caught; closed when the CtrlC goes.
  std::pair<WatchSender<int>, WatchReceiver<int>> caught;
};

CtrlC::CtrlC(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {
  state_->signals.add(SIGINT);
  state_->signals.add(SIGTERM);
#ifdef SIGBREAK
  state_->signals.add(SIGBREAK);
#endif
  state_->signals.async_wait(
      [weak = std::weak_ptr<State>(state_)](const boost::system::error_code& ec, int signal) {
        auto state = weak.lock();
        // A cancelled wait arrives with an error code and is ignored; since the wait is armed only
        // once, only the first signal is stored.
        if (!ec && state) state->caught.first.set(signal);
      });
}

CtrlC::~CtrlC() {
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
  state_->caught.first.close();
}

std::optional<int> CtrlC::signal() const {
  auto caught = state_->caught.second.get();
  if (caught.version == 0) return std::nullopt;
  return caught.value;
}

boost::asio::awaitable<int> CtrlC::wait() const {
  // The awaitable holds the watch itself: `this` is not used once the wait has begun.
  auto caught = co_await state_->caught.second.changed(0);
  // nullopt from changed() means the watch was closed, which the destructor does.
  if (!caught) {
    throw boost::system::system_error(boost::asio::error::operation_aborted, "ctrl_c");
  }
  co_return caught->value;
}

boost::asio::awaitable<void> CtrlC::ready() const { return state_->caught.second.ready(0); }

boost::asio::awaitable<int> ctrl_c() {
  // The signals are registered only here, so one raised before this call is not caught.
  CtrlC stop(co_await boost::asio::this_coro::executor);
  co_return co_await stop.wait();
}

}  // namespace crv::async
