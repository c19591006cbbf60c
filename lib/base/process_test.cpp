#include "base/process.h"

#include <gtest/gtest.h>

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

TEST(Process, WaitingForAMissingProcessFails) {
  // Process ids are below 2^22 on Linux and multiples of 4 on Windows.
  for (const std::uint32_t pid : {0u, 0x7ffffff1u}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(wait_for_process_exit(pid).has_value());
  }
}

}  // namespace
}  // namespace crv
