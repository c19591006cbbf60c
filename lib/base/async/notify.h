// A one-permit notification: notify_one() stores a permit (at most one: notifying twice before
// anyone waits still wakes one wait), notified() consumes it or waits for it. Copies share the
// permit. Thread-safe: notify_one() may run on any thread, the waiter resumes on its own
// executor. A waiter keeps the permit's state alive, so dropping every copy just leaves it
// waiting until it is cancelled. In a race with other waits use race(): a notified() that
// loses an `||` may have used up the permit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace crv::async {

class Notify {
 public:
  Notify();

  void notify_one();
  // Consumes the permit, waiting for one if none is stored.
  boost::asio::awaitable<void> notified();
  // Consumes the permit if one is stored.
  bool try_take();
  // Waits until a permit is stored, consuming nothing.
  boost::asio::awaitable<void> ready() const;

 private:
  struct State;
  static boost::asio::awaitable<void> ready_on(std::shared_ptr<State> state);
  static boost::asio::awaitable<void> notified_impl(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace crv::async
