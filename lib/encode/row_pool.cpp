#include "encode/row_pool.h"

#include <algorithm>

namespace crv::encode {

RowPool::RowPool(unsigned threads) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  workers_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) workers_.emplace_back([this] { worker_main(); });
}

RowPool::~RowPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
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
  std::lock_guard loop(loop_mutex_);
  {
    std::lock_guard lock(mutex_);
    count_ = count;
    body_ = body;
    context_ = context;
    next_.store(0);
    open_ = true;
    ++generation_;
  }
  wake_.notify_all();

  take_pieces();

  // Every item is taken; helpers still inside may be running their last piece, and one that
  // wakes from now on finds the loop closed.
  std::unique_lock lock(mutex_);
  open_ = false;
  idle_.wait(lock, [&] { return active_ == 0; });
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
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (!open_) continue;
    ++active_;
    lock.unlock();
    take_pieces();
    lock.lock();
    if (--active_ == 0) idle_.notify_one();
  }
}

}  // namespace crv::encode
