/*
 * Checks on Windows that a NamedThread body reads back its full sixteen-character name, where
 * Linux keeps only fifteen bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "crv-agent/media/media_thread.h"

namespace crv::media {
namespace {

TEST(NamedThreadTest, RunsTheBodyWithItsWholeName) {
  std::string name;
  auto thread = NamedThread::start("crv-media-worker", kMediaThreadStack,
                                   [&] { name = current_thread_name(); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_EQ(name, "crv-media-worker");
}

}  // namespace
}  // namespace crv::media
