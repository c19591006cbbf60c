#include "base/async/queue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using boost::asio::awaitable;
using testing::start;

awaitable<std::vector<int>> drain(Receiver<int> rx) {
  std::vector<int> items;
  while (auto item = co_await rx.receive()) items.push_back(*item);
  co_return items;
}

TEST(QueueTest, ClosesWhenTheLastSenderGoes) {
  boost::asio::io_context io;
  auto [a, rx] = make_queue<int>();
  auto consumer = start(io, drain(std::move(rx)));
  Sender<int> b = a;

  a.send(1);
  b.send(2);
  a.close();
  run_until_idle(io);
  EXPECT_FALSE(consumer->done) << "one sender is still there";

  b.send(3);
  Sender<int> c = std::move(b);
  c.send(4);
  c = Sender<int>();  // the last sender goes; what is queued is still delivered
  run_until_idle(io);
  ASSERT_TRUE(consumer->done);
  EXPECT_EQ(*consumer->value, (std::vector<int>{1, 2, 3, 4}));
}

TEST(QueueTest, ReceiverGoneRefusesSendsAndDropsQueuedItems) {
  auto [tx, rx] = make_queue<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> queued = item;
  EXPECT_TRUE(tx.send(std::move(item)));
  EXPECT_TRUE(tx.receiver_alive());

  { auto gone = std::move(rx); }
  EXPECT_TRUE(queued.expired());
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(std::make_shared<int>(2)));
  EXPECT_FALSE(Sender<std::shared_ptr<int>>().send(nullptr));
}

TEST(QueueTest, BoundedTrySend) {
  auto [tx, rx] = make_bounded_queue<std::string>(2);
  struct Step {
    const char* action;  // "send", "recv" or "drop receiver"
    TrySend expected = TrySend::sent;
  };
  const Step steps[] = {
      {"send", TrySend::sent}, {"send", TrySend::sent},
      {"send", TrySend::full}, {"recv"},
      {"send", TrySend::sent}, {"send", TrySend::full},
      {"drop receiver"},       {"send", TrySend::closed},
  };
  std::optional<Receiver<std::string>> receiver(std::move(rx));
  for (const Step& step : steps) {
    const std::string action = step.action;
    if (action == "recv") {
      EXPECT_TRUE(receiver->try_receive().has_value());
    } else if (action == "drop receiver") {
      receiver.reset();
    } else {
      std::string item = "frame";
      EXPECT_EQ(tx.try_send(std::move(item)), step.expected);
      // A refused item stays with the caller.
      EXPECT_EQ(item.empty(), step.expected == TrySend::sent);
    }
  }
}

TEST(QueueTest, TryReceiveTellsEmptyFromClosed) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_EQ(rx.try_receive().error(), RecvError::empty);
  tx.send(5);
  tx.close();
  EXPECT_EQ(rx.try_receive().value(), 5);
  EXPECT_EQ(rx.try_receive().error(), RecvError::closed);
}

TEST(QueueTest, SendsFromOtherThreadsArrive) {
  constexpr int kPerThread = 5000;
  boost::asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  auto consumer = start(io, drain(std::move(rx)));
  run_until_idle(io);  // the consumer waits before the first send

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, sender = tx]() mutable {
      for (int i = 0; i < kPerThread; ++i) sender.send(t * kPerThread + i);
    });
  }
  tx.close();
  io.run();  // until the consumer sees the queue closed
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(consumer->done);
  const auto& items = *consumer->value;
  ASSERT_EQ(items.size(), 2u * kPerThread);
  int next[2] = {0, kPerThread};  // each sender's items keep their order
  for (int item : items) {
    int& expected = next[item / kPerThread];
    EXPECT_EQ(item, expected);
    expected = item + 1;
  }
}

}  // namespace
}  // namespace crv::async
