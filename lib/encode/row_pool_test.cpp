#include "encode/row_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace crv::encode {
namespace {

// Runs `loops` loops of `count` items and checks that each covered every item exactly once
// with non-empty pieces inside the range.
void expect_exact_cover(RowPool& pool, std::size_t count, int loops) {
  std::vector<std::atomic<int>> hits(count);
  std::atomic<int> bad_pieces{0};
  for (int loop = 0; loop < loops; ++loop) {
    pool.parallel_for(count, [&](std::size_t begin, std::size_t end) {
      if (begin >= end || end > count) bad_pieces.fetch_add(1);
      for (std::size_t i = begin; i < end && i < count; ++i) hits[i].fetch_add(1);
    });
  }
  EXPECT_EQ(bad_pieces.load(), 0);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(hits[i].load(), loops) << "item " << i << " of " << count;
  }
}

TEST(RowPool, CoversEveryItemOnceInEveryLoop) {
  for (unsigned threads : {0u, 1u, 2u, 5u}) {
    RowPool pool(threads);
    EXPECT_EQ(pool.threads(), threads == 0 ? 1u : threads);
    for (std::size_t count : {0u, 1u, 2u, 7u, 540u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, " << count << " items");
      expect_exact_cover(pool, count, 50);
    }
  }
}

TEST(RowPool, ConcurrentCallersTakeTurns) {
  RowPool pool(4);
  std::thread other([&] { expect_exact_cover(pool, 333, 200); });
  expect_exact_cover(pool, 100, 200);
  other.join();
}

TEST(RowPool, HelpersTakePiecesWhileTheCallerIsBusy) {
  // Whichever thread runs the first piece holds it until the other piece has started: this
  // only finishes when a second thread works on the loop.
  RowPool pool(2);
  std::atomic<int> started{0};
  pool.parallel_for(2, [&](std::size_t, std::size_t) {
    started.fetch_add(1);
    while (started.load() < 2) std::this_thread::yield();
  });
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace crv::encode
