#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace crv {
namespace {

TEST(Process, ExecutablePathNamesThisTestBinary) {
  EXPECT_NE(current_process_id(), 0u);
  const auto path = current_executable_path();
  ASSERT_TRUE(path.has_value()) << path.error().chain();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_TRUE(std::filesystem::exists(*path));
  EXPECT_EQ(path->stem(), "crv_base_test");
}

TEST(Process, UsageCountsHandlesAndThreadsAsTheyComeAndGo) {
  const auto before = current_process_usage();
  ASSERT_TRUE(before) << before.error().chain();
  std::promise<void> done;
  std::thread thread([ended = done.get_future()] { ended.wait(); });
  std::FILE* file = std::fopen(current_executable_path()->string().c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const auto during = current_process_usage();
  std::fclose(file);
  done.set_value();
  thread.join();
  ASSERT_TRUE(during) << during.error().chain();
  EXPECT_EQ(during->threads, before->threads + 1);
  if (before->handles != 0) {  // Wine counts no handles at all
    EXPECT_EQ(during->handles, before->handles + 1);
  }
  // Wine lists a joined thread for a moment longer.
  ProcessUsage after;
  for (int tries = 0; tries < 100; ++tries) {
    after = current_process_usage().value_or(ProcessUsage{});
    if (after == *before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, *before);
}

TEST(Process, WaitingForAMissingProcessFails) {
  // Process ids are below 2^22 on Linux and multiples of 4 on Windows.
  for (const std::uint32_t pid : {0u, 0x7ffffff1u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(wait_for_process_exit(pid).has_value());
  }
}

}  // namespace
}  // namespace crv
