// The Linux stand-in for secret protection is stricter than DPAPI (which opens a blob of either
// scope for its user): a file written by the per-user agent does not load in machine mode.
#include <gtest/gtest.h>

#include "base/machine_mode.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

TEST(CredentialsStandIn, SecretsOfAnotherScopeAreRefused) {
  testing::set_machine_mode_for_testing(false);
  TempHome home{"LOCALAPPDATA"};
  ASSERT_TRUE(store_credentials({"https://api", "dev-1", "secret", "PC"}, crypto::random_array<32>()));
  testing::set_machine_mode_for_testing(true);
  TempHome machine{"ProgramData", home.path()};  // the same file, read as the machine agent
  EXPECT_FALSE(load_credentials());
  testing::reset_machine_mode_for_testing();
}

}  // namespace
}  // namespace crv
