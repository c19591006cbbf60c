#include "ipc/protected_regions.h"

#include <utility>

namespace crv::ipc {

ProtectedRegions::ProtectedRegions()
    : clients_(std::make_shared<Clients>()), published_(std::make_shared<Published>()) {
  published_->list = std::make_shared<const RegionList>();
}

ProtectedRegions ProtectedRegions::instance() {
  // A function-local static is initialised exactly once, also when threads race to it.
  static const ProtectedRegions store;
  return store;
}

void ProtectedRegions::set_client_protected_regions(std::uint64_t connection, RegionList regions) {
  // The clients mutex is held across the publish so that two writers cannot publish their
  // concatenations in the opposite order of their map updates.
  std::lock_guard clients_lock(clients_->mutex);
  if (regions.empty()) {
    clients_->lists.erase(connection);
  } else {
    clients_->lists.insert_or_assign(connection, std::move(regions));
  }

  auto next = std::make_shared<RegionList>();
  for (const auto& [number, list] : clients_->lists) {
    next->insert(next->end(), list.begin(), list.end());
  }
  std::shared_ptr<const RegionList> previous;
  {
    std::unique_lock write_lock(published_->lock);
    previous = std::exchange(published_->list, std::move(next));
  }
  // `previous` is released here, outside the write lock; readers that still hold it keep it.
}

std::shared_ptr<const RegionList> ProtectedRegions::snapshot() const {
  std::shared_lock read_lock(published_->lock);
  return published_->list;
}

}  // namespace crv::ipc
