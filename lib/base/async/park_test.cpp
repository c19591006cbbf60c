#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/async/fake_clock.h"
#include "base/async/notify.h"
#include "base/async/queue.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Parked coroutines that own the primitive they wait on are destroyed with their io_context,
// not kept alive by it.
TEST(ParkTest, ParkedTasksEndWithTheirIoContext) {
  auto [tx, rx] = make_queue<int>();
  FakeClock clock;
  Notify notify;
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch_frame = frame_alive;
  {
    boost::asio::io_context io;
    testing::start(io, [](Receiver<int> r, std::shared_ptr<int>) -> awaitable<void> {
      co_await r.receive();
    }(std::move(rx), frame_alive));
    testing::start(io, [](Notify n, std::shared_ptr<int>) -> awaitable<void> {
      co_await n.notified();
    }(notify, frame_alive));
    testing::start(io, [](Clock& c, std::shared_ptr<int>) -> awaitable<void> {
      co_await c.sleep(1h);
    }(clock, frame_alive));
    frame_alive.reset();
    run_until_idle(io);
    EXPECT_FALSE(watch_frame.expired());
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  EXPECT_TRUE(watch_frame.expired());
  EXPECT_FALSE(tx.send(1)) << "the receiver went with its coroutine";
}

}  // namespace
}  // namespace crv::async
