// Parking of a coroutine on one of the primitives of this folder (internal). A parked coroutine
// ends in exactly one of three ways: a waker on any thread resumes it (through a post to the
// coroutine's own executor), Asio cancellation resumes it with operation_aborted, or its
// io_context is destroyed and the suspended coroutine is destroyed with it, never resumed.
#pragma once

#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace crv::async::detail {

class WaitService;

// One parked coroutine. Shared by the list of the primitive that will wake it, by the
// cancellation handler and by the WaitService; whichever claims it first decides how it ends.
// Callers of wake() hold a shared_ptr to it.
class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Resumes the coroutine normally; false when it was already woken, cancelled or discarded.
  bool wake() { return finish(boost::system::error_code()); }
  bool cancel() { return finish(boost::asio::error::operation_aborted); }

 protected:
  explicit Waiter(WaitService& service) : service_(&service) {}

 private:
  friend class WaitService;

  bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool finish(boost::system::error_code ec);
  // Posts the coroutine's resumption with ec to its executor.
  virtual void complete(boost::system::error_code ec) = 0;
  // Destroys the suspended coroutine without resuming it.
  virtual void discard() noexcept = 0;

  std::atomic<bool> claimed_{false};
  WaitService* service_;
};

// Keeps every parked waiter of one io_context, so that destroying the io_context destroys the
// coroutines parked on our primitives as it does those parked on its own operations (a parked
// coroutine usually owns the primitive it waits on: without this they would keep each other).
class WaitService final : public boost::asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline boost::asio::execution_context::id id;

  explicit WaitService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(std::shared_ptr<Waiter> waiter);
  void remove(const Waiter* waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::unordered_map<const Waiter*, std::shared_ptr<Waiter>> parked_;
};

template <typename Handler>
class WaiterFor final : public Waiter {
 public:
  WaiterFor(WaitService& service, Handler handler)
      : Waiter(service), handler_(std::move(handler)) {}

 private:
  void complete(boost::system::error_code ec) override {
    boost::asio::post(boost::asio::append(std::move(handler_), ec));
  }
  void discard() noexcept override { Handler doomed(std::move(handler_)); }

  Handler handler_;
};

// The waiters of one primitive; guarded by that primitive's mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> waiter) { waiters_.push_back(std::move(waiter)); }
  void remove(const Waiter* waiter) {
    std::erase_if(waiters_, [waiter](const auto& w) { return w.get() == waiter; });
  }
  void wake_all() {
    for (auto& w : std::exchange(waiters_, {})) w->wake();
  }
  [[nodiscard]] bool empty() const { return waiters_.empty(); }

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Parks the calling coroutine until a waker resumes it; throws operation_aborted when the wait
// is cancelled. `enroll(std::shared_ptr<Waiter>)` runs on the calling thread before the
// coroutine sleeps: under the primitive's lock it either stores the waiter where a waker will
// find it and returns true, or returns false because the awaited condition already holds (the
// coroutine is then resumed through a post). `withdraw(const Waiter*)` takes the waiter out
// again when the wait is cancelled; it runs on the coroutine's executor while it is parked.
template <typename Enroll, typename Withdraw>
boost::asio::awaitable<void> park(Enroll enroll, Withdraw withdraw) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [](auto handler, Enroll enroll, Withdraw withdraw) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::get_associated_executor(handler);
        auto& service = boost::asio::use_service<WaitService>(
            boost::asio::query(executor, boost::asio::execution::context));
        auto waiter = std::make_shared<WaiterFor<decltype(handler)>>(service, std::move(handler));
        service.add(waiter);
        // The slot is ours before any waker can see the waiter: wakers on other threads never
        // touch it, and the awaitable clears it on resumption.
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Waiter>(waiter),
                       withdraw = std::move(withdraw)](boost::asio::cancellation_type) mutable {
            if (auto w = weak.lock()) {
              withdraw(w.get());
              w->cancel();
            }
          });
        }
        if (!enroll(std::shared_ptr<Waiter>(waiter))) waiter->wake();
      },
      boost::asio::use_awaitable, std::move(enroll), std::move(withdraw));
}

}  // namespace crv::async::detail
