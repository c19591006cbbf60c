// The verified installer is started as its own program with the single argument --update, in
// the updates folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "crv-agent/update/installer_process.h"
#include "crv-agent/update/update_test_support.h"

namespace crv {
namespace {

TEST(InstallerProcessWin, StartsWithUpdateInItsFolder) {
  TempFolder updates;
  auto self = current_executable_path();
  ASSERT_TRUE(self);
  const auto installer = updates.path() / "corvane-setup.exe";
  std::filesystem::copy_file(self->parent_path() / "crv_test_installer.exe", installer);

  ASSERT_TRUE(start_installer(installer, updates.path()));
  const auto record = updates.path() / "installer-ran.txt";
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto text = read_file(record).value_or(std::nullopt).value_or("");
  EXPECT_EQ(text.substr(0, text.find('\n')), "arg --update") << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // one argument, the folder
  // Let the installer's process end before the folder goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST(InstallerProcessWin, MissingProgramIsTheSystemError) {
  TempFolder updates;
  auto r = start_installer(updates.path() / "missing.exe", updates.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "CreateProcessW");
}

}  // namespace
}  // namespace crv
