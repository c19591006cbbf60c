/*
 * Checks, on every platform, that an exception escaping a NamedThread body ends only that thread,
 * which still joins, and that media_thread_stack takes the process setting only as a plain decimal
 * count.
 */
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

TEST(MediaThreadStack, TheProcessSettingGivesTheSizeWhenItIsADecimalCount) {
  const struct {
    std::optional<std::string> setting;
    std::size_t bytes;
  } cases[] = {
      {std::nullopt, kMediaThreadStack},
      {"", kMediaThreadStack},
      {"8388608", 8388608},
      {"65536", 65536},
      {"0", 0},
      {"2MiB", kMediaThreadStack},
      {" 65536", kMediaThreadStack},
      {"-1", kMediaThreadStack},
      {"0x10000", kMediaThreadStack},
      {"99999999999999999999999", kMediaThreadStack},
  };
  // An unset setting prints as "(unset)", so a failing row names its input. "0" is taken as zero
  // bytes, while signs, spaces, suffixes, hex and overflow all fall back to the default.
  for (const auto& c : cases) {
    EXPECT_EQ(media_thread_stack(c.setting), c.bytes) << c.setting.value_or("(unset)");
  }
}

}  // namespace
}  // namespace crv::media
