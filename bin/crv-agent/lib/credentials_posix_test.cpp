// Stored credentials on the Linux stand-ins.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "base/files.h"
#include "base/machine_mode.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

// The stand-in for secret protection is stricter than DPAPI (which opens a blob of either scope
// for its user): a file written by the per-user agent does not load in machine mode.
TEST(CredentialsStandIn, SecretsOfAnotherScopeAreRefused) {
  testing::set_machine_mode_for_testing(false);
  TempHome home{"LOCALAPPDATA"};
  ASSERT_TRUE(
      store_credentials({"https://api", "dev-1", "secret", "PC"}, crypto::random_array<32>()));
  testing::set_machine_mode_for_testing(true);
  TempHome machine{"ProgramData", home.path()};  // the same file, read as the machine agent
  EXPECT_FALSE(load_credentials());
  testing::reset_machine_mode_for_testing();
}

// The replacing write fails part-way (a file-size limit, as a full disk would) while the good
// file stays where it is: the good file must come through unchanged, with no temporary left.
TEST(CredentialsStandIn, AFailedWriteLeavesTheGoodFile) {
  testing::set_machine_mode_for_testing(false);
  TempHome home{"LOCALAPPDATA"};
  const StoredCredentials good_creds{"https://api", "dev-1", "secret", "PC"};
  auto path = store_credentials(good_creds, crypto::random_array<32>());
  ASSERT_TRUE(path) << path.error().chain();
  const std::string good = **read_file(*path);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Without SIGXFSZ ignored the write would end the process instead of failing with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto stored = store_credentials({"https://other", "dev-2", "other secret", "Other"},
                                    crypto::random_array<32>());
    ::_exit(!stored && stored.error().os_code() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the store did not fail with EFBIG";

  EXPECT_EQ(**read_file(*path), good);
  EXPECT_EQ((*load_credentials())->device_id, "dev-1");
  for (const auto& entry : std::filesystem::directory_iterator(path->parent_path())) {
    EXPECT_EQ(entry.path().filename(), "device.json") << "left behind: " << entry.path();
  }
  testing::reset_machine_mode_for_testing();
}

}  // namespace
}  // namespace crv
