#include "encode/row_pool.h"

#include <algorithm>

namespace crv::encode {

RowPool::RowPool(unsigned threads) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) workers_.emplace_back([this] { worker_main(); });
}

RowPool::~RowPool() {
  stopping_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();
  for (std::thread& t : workers_) t.join();
}

RowPool& RowPool::shared() {
  static RowPool* const pool = new RowPool(std::max(1u, std::thread::hardware_concurrency()));
  return *pool;
}

void RowPool::run(std::size_t count, Body body, void* context) {
  if (count == 0) return;
  if (workers_.empty() || count == 1) {
    body(context, 0, count);
    return;
  }
  std::lock_guard lock(loop_mutex_);
  count_ = count;
  body_ = body;
  context_ = context;
  next_.store(0);
  open_.store(true);
  generation_.fetch_add(1);
  generation_.notify_all();

  take_pieces();

  // Every item is taken; a helper that joins from now on finds the loop closed. Those already
  // in may still be running their last piece.
  open_.store(false);
  for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
}

void RowPool::take_pieces() {
  // Guided split: each piece is a share of what is left, so the pieces shrink towards the end.
  const std::size_t count = count_;
  const std::size_t parts = 2 * threads();
  std::size_t begin = next_.load();
  while (begin < count) {
    const std::size_t end = begin + std::max<std::size_t>(1, (count - begin) / parts);
    if (next_.compare_exchange_weak(begin, end)) {
      body_(context_, begin, end);
      begin = next_.load();
    }
  }
}

void RowPool::worker_main() {
  std::uint32_t seen = 0;
  for (;;) {
    generation_.wait(seen);
    seen = generation_.load();
    if (stopping_.load()) return;
    // Registering before looking at `open_` lets the caller, once it has closed the loop and
    // seen no helper active, return knowing that no helper will touch this loop again.
    active_.fetch_add(1);
    if (open_.load()) take_pieces();
    if (active_.fetch_sub(1) == 1) active_.notify_all();
  }
}

}  // namespace crv::encode
