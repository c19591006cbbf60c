#include "base/async/thread_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace crv::async {
namespace {

using namespace std::chrono_literals;

TEST(ThreadQueueTest, WorkerReceivesUntilTheLastSenderGoes) {
  auto [tx, rx] = make_thread_queue<int>();
  std::vector<int> received;
  std::thread worker([&received, rx = std::move(rx)]() mutable {
    while (auto item = rx.receive()) received.push_back(*item);
  });
  ThreadSender<int> other = tx;
  for (int i = 0; i < 100; ++i) (i % 2 ? tx : other).send(i);
  tx.close();
  other.close();
  worker.join();

  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
}

TEST(ThreadQueueTest, NonBlockingAndTimedReceives) {
  auto [tx, rx] = make_thread_queue<int>();
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
  EXPECT_EQ(rx.receive_for(0ms).error(), RecvError::empty);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.receive_for(0ms).value(), 1);
  tx.close();
  EXPECT_EQ(rx.try_receive().value(), 2) << "queued items outlive the senders";
  EXPECT_EQ(rx.receive_for(1h).error(), RecvError::closed) << "closed never waits";
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(ThreadQueueTest, SendToGoneReceiverIsRefused) {
  auto [tx, rx] = make_thread_queue<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace crv::async
