// A data-parallel loop over rows: a fixed set of worker threads that, with the calling thread,
// share out a range of work items in pieces. Threads are made once and reused for every loop.
// Any thread may call parallel_for; loops run one at a time and a second caller waits its turn.
// The destructor joins the workers and must not run while a loop does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace crv::encode {

class RowPool {
 public:
  // `threads` counts every thread that works on a loop, the caller included; 0 counts as 1.
  explicit RowPool(unsigned threads);
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  // The process-wide pool, one thread per processor, made on first use and never destroyed (a
  // worker thread may still convert while the process exits).
  static RowPool& shared();

  [[nodiscard]] unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Calls body(begin, end) on disjoint pieces covering [0, count), each at least one item, and
  // returns when all are done. Pieces shrink as the range runs out, so a thread that wakes late
  // still finds work and none is left with a long tail. `body` must not throw, nor start a
  // loop on the same pool.
  template <typename F>
  void parallel_for(std::size_t count, F&& body) {
    using Fn = std::remove_reference_t<F>;
    run(
        count,
        [](void* context, std::size_t begin, std::size_t end) noexcept {
          (*static_cast<Fn*>(context))(begin, end);
        },
        const_cast<void*>(static_cast<const void*>(&body)));
  }

 private:
  using Body = void (*)(void* context, std::size_t begin, std::size_t end) noexcept;

  void run(std::size_t count, Body body, void* context);
  void take_pieces();
  void worker_main();

  std::vector<std::thread> workers_;
  std::mutex loop_mutex_;  // one loop at a time

  // Guards the hand-over of a loop to the workers; pieces are then taken without it.
  std::mutex mutex_;
  std::condition_variable wake_;  // a new loop, or the end
  std::condition_variable idle_;  // the last helper has left the loop
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  bool open_ = false;  // the loop takes helpers
  int active_ = 0;     // helpers inside the loop

  // Written with `open_` under `mutex_`; helpers read them only after seeing it set.
  std::atomic<std::size_t> next_{0};
  std::size_t count_ = 0;
  Body body_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace crv::encode
