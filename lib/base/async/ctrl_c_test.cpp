/*
 * Tests CtrlC by raising real stop signals in the process and by destroying it while a wait is
 * pending. Each case drives the io_context by hand and checks the started task's result.
 */
#include "base/async/ctrl_c.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv::async {
namespace {

using testing::start;

TEST(CtrlCTest, CatchesAStopSignalAndRemembersIt) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    boost::asio::io_context io;
    CtrlC stop(io.get_executor());
    auto waiting = start(io, stop.wait());
    run_until_idle(io);
    EXPECT_FALSE(waiting->done);
    EXPECT_EQ(stop.signal(), std::nullopt);

    // The signal goes to this process; the registered signal_set turns it into a handler run on
    // io.
    std::raise(signal);
    io.run_one();  // the signal's delivery; the handled flag then wakes the wait
    run_until_idle(io);
    ASSERT_TRUE(waiting->done && waiting->value);
    EXPECT_EQ(*waiting->value, signal);

    // A wait that begins after the signal completes at once, because the watch keeps the caught
    // value.
    auto late = start(io, stop.wait());
    run_until_idle(io);
    ASSERT_TRUE(late->done && late->value) << "a wait after the signal still sees it";
    EXPECT_EQ(*late->value, signal);
  }
}

TEST(CtrlCTest, DestroyingItAbortsItsWaits) {
  boost::asio::io_context io;
  std::optional<CtrlC> stop(std::in_place, io.get_executor());
  auto waiting = start(io, stop->wait());
  run_until_idle(io);
  // Destruction cancels the signal wait and closes the watch, so the pending wait fails with
  // operation_aborted.
  stop.reset();
  run_until_idle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(testing::is_aborted(waiting->error));
}

}  // namespace
}  // namespace crv::async
