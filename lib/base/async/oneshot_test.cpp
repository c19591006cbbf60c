#include "base/async/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using testing::start;

TEST(OneShotTest, ReceiverGetsTheValueOrSenderDropped) {
  struct Case {
    const char* name;
    bool send_before_wait;
    bool send;  // otherwise the sender is dropped
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"sent while waiting", false, true, 42},
      {"sent before the wait", true, true, 42},
      {"dropped while waiting", false, false, std::nullopt},
      {"dropped before the wait", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [tx, rx] = make_oneshot<int>();
    auto answer = [&, tx = std::move(tx)]() mutable {
      if (c.send) {
        EXPECT_TRUE(tx.send(42));
      } else {
        auto dropped = std::move(tx);
      }
    };
    if (c.send_before_wait) answer();
    auto reply = start(io, rx.receive());
    run_until_idle(io);
    if (!c.send_before_wait) {
      EXPECT_FALSE(reply->done);
      answer();
      run_until_idle(io);
    }
    ASSERT_TRUE(reply->done && reply->value);
    EXPECT_EQ(*reply->value, c.expected);
  }
}

TEST(OneShotTest, SenderSeesTheReceiverGone) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.is_awaited());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_awaited());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShotTest, ReplyFromAnOsThread) {
  boost::asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  auto reply = start(io, rx.receive());
  run_until_idle(io);
  std::thread worker([tx = std::move(tx)]() mutable { tx.send(9); });
  io.run();
  worker.join();
  ASSERT_TRUE(reply->done);
  EXPECT_EQ(*reply->value, 9);
}

}  // namespace
}  // namespace crv::async
