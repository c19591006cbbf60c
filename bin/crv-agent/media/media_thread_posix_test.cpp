#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "crv-agent/media/media_thread.h"

namespace crv::media {
namespace {

TEST(NamedThreadTest, RunsTheBodyNamedAndWithItsStack) {
  std::string name;
  std::size_t stack = 0;
  auto thread = NamedThread::start("crv-media-worker", kMediaThreadStack, [&] {
    name = current_thread_name();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(name, "crv-media-worke");  // Linux keeps 15 bytes
  // glibc may hand a cached, larger stack of an ended thread to a new one: at least the request.
  EXPECT_GE(stack, kMediaThreadStack);
}

}  // namespace
}  // namespace crv::media
