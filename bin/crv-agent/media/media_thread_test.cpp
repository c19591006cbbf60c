#include "crv-agent/media/media_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace crv::media {
namespace {

TEST(NamedThreadTest, AnEscapingExceptionEndsOnlyThatThread) {
  auto thread = NamedThread::start("crv-media", kMediaThreadStack,
                                   [] { throw std::runtime_error("worker bug"); });
  ASSERT_TRUE(thread.has_value());
  thread->join();  // reached: the process was not terminated
  EXPECT_FALSE(thread->joinable());
}

}  // namespace
}  // namespace crv::media
