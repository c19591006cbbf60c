// A replacing write that fails while the good "device.json" stays in place: here another program
// holds the file open, sharing reading and writing but not deletion, so it can be overwritten in
// place but not replaced by a rename.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "base/files.h"
#include "base/machine_mode.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

TEST(CredentialsWin, AFailedWriteLeavesTheGoodFile) {
  testing::set_machine_mode_for_testing(false);
  TempHome home{"LOCALAPPDATA"};
  auto path =
      store_credentials({"https://api", "dev-1", "secret", "PC"}, crypto::random_array<32>());
  ASSERT_TRUE(path) << path.error().chain();
  const std::string good = **read_file(*path);

  HANDLE held = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto stored = store_credentials({"https://other", "dev-2", "other secret", "Other"},
                                  crypto::random_array<32>());
  CloseHandle(held);
  EXPECT_FALSE(stored);

  EXPECT_EQ(**read_file(*path), good);
  for (const auto& entry : std::filesystem::directory_iterator(path->parent_path())) {
    EXPECT_EQ(entry.path().filename(), "device.json") << "left behind: " << entry.path();
  }
  testing::reset_machine_mode_for_testing();
}

}  // namespace
}  // namespace crv
