#include "base/async/thread_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace crv::async {
namespace {

using namespace std::chrono_literals;

// Every value a kind of its own: nothing replaces anything.
std::size_t each_its_own(const int& i) { return static_cast<std::size_t>(i); }

TEST(ThreadQueueTest, WorkerReceivesUntilTheLastSenderGoes) {
  auto [tx, rx] = make_thread_queue<int>(each_its_own);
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
  auto [tx, rx] = make_thread_queue<int>(each_its_own);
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

// A newer item of a kind takes the waiting one's place; once taken, an item no longer stands in
// the way of the next of its kind.
TEST(ThreadQueueTest, OnlyTheNewestOfEachKindWaits) {
  using Item = std::pair<char, int>;  // kind, value
  auto [tx, rx] = make_thread_queue<Item>(
      [](const Item& item) { return static_cast<std::size_t>(item.first); });
  for (int i = 0; i < 1000; ++i) {
    tx.send({'a', i});
    tx.send({'b', i});
  }
  tx.send({'c', 0});
  tx.send({'a', 1000});
  std::vector<Item> taken;
  while (auto item = rx.try_receive()) taken.push_back(*item);
  EXPECT_EQ(taken, (std::vector<Item>{{'a', 1000}, {'b', 999}, {'c', 0}}));

  tx.send({'a', 1001});
  EXPECT_EQ(rx.try_receive().value(), (Item{'a', 1001}));
}

TEST(ThreadQueueTest, SendToGoneReceiverIsRefused) {
  auto [tx, rx] = make_thread_queue<int>(each_its_own);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace crv::async
