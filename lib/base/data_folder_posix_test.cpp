/*
 * Tests the POSIX folder creation and restriction calls against mode bits, each test in a fresh
 * temporary folder with a random name that TearDown removes. It also defines set_env_for_test,
 * which data_folder_test.cpp declares and uses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/data_folder.h"
#include "base/sddl.h"
#include "base/strings.h"

namespace crv {

// Overwrites an existing value (the 1); a null value removes the variable instead.
void set_env_for_test(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

namespace {

class FolderModes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give 12 hex characters, so parallel or leftover runs get different roots.
    root_ = std::filesystem::temp_directory_path() /
            ("crv-modes-" + to_hex(crypto::as_bytes(crypto::random_array<6>())));
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // lstat reads the entry itself, not what a link points to; only the permission bits are kept.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  std::filesystem::path root_;
};

TEST_F(FolderModes, CreatedWithTheMappedModeWhateverTheUmask) {
  // A 077 umask alone would strip the public folder's group and other bits at mkdir, so expecting
  // 0755 shows the later chmod restores them.
  const mode_t old_mask = ::umask(077);
  EXPECT_TRUE(create_folder_with_sddl(root_ / "machine", kMachineDataFolderSddl).has_value());
  EXPECT_TRUE(create_folder_with_sddl(root_ / "public", kPublicFolderSddl).has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(root_ / "machine"), 0700u);
  EXPECT_EQ(mode_of(root_ / "public"), 0755u);
}

TEST_F(FolderModes, CreationFailsPlainlyWithoutTheParent) {
  const auto made = create_folder_with_sddl(root_ / "missing" / "Corvane", kMachineDataFolderSddl);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().os_code(), ENOENT);
  // The error is the mkdir failure itself, with no context wrapped around it.
  EXPECT_EQ(made.error().cause(), nullptr);
  // An SDDL that is not accepted makes creation fail even though the parent exists.
  EXPECT_FALSE(create_folder_with_sddl(root_ / "x", "D:P(A;;GQ;;;SY)").has_value());
}

TEST_F(FolderModes, RestrictRemovesOnlyWhatIsBeyondTheSddl) {
  const struct {
    unsigned before;
    const char* sddl;
    unsigned after;
  } cases[] = {
      {0777, kMachineDataFolderSddl, 0700}, {0755, kMachineDataFolderSddl, 0700},
      {0500, kMachineDataFolderSddl, 0500},  // grants less: kept
      {0777, kPublicFolderSddl, 0755},      {0750, kPublicFolderSddl, 0750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto folder = root_ / "f";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    const auto restricted = restrict_folder_to_sddl(folder, c.sddl);
    EXPECT_TRUE(restricted.has_value()) << restricted.error().chain();
    EXPECT_EQ(mode_of(folder), c.after);
    std::filesystem::remove(folder);
  }
}

TEST_F(FolderModes, RestrictRefusesALink) {
  std::filesystem::create_directory(root_ / "target");
  std::filesystem::create_directory_symlink(root_ / "target", root_ / "link");
  ASSERT_EQ(::chmod((root_ / "target").c_str(), 0777), 0);
  EXPECT_FALSE(restrict_folder_to_sddl(root_ / "link", kMachineDataFolderSddl).has_value());
  // The target keeps 0777 because lstat sees the link and the call refuses before chmod.
  EXPECT_EQ(mode_of(root_ / "target"), 0777u);
}

}  // namespace
}  // namespace crv
