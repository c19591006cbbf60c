#include "base/async/park.h"

#include <vector>

namespace crv::async::detail {

bool Waiter::finish(boost::system::error_code ec) {
  if (!claim()) return false;
  service_->remove(this);
  complete(ec);
  return true;
}

void WaitService::add(std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(mutex_);
  const Waiter* key = waiter.get();
  parked_.emplace(key, std::move(waiter));
}

void WaitService::remove(const Waiter* waiter) {
  std::shared_ptr<Waiter> last;  // released after the lock: it may be the last owner
  std::lock_guard lock(mutex_);
  if (auto it = parked_.find(waiter); it != parked_.end()) {
    last = std::move(it->second);
    parked_.erase(it);
  }
}

void WaitService::shutdown() {
  std::unordered_map<const Waiter*, std::shared_ptr<Waiter>> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(parked_);
  }
  // Destroying a coroutine can release primitives that take their own locks: no lock held here.
  for (auto& [key, waiter] : parked) {
    if (waiter->claim()) waiter->discard();
  }
}

}  // namespace crv::async::detail
