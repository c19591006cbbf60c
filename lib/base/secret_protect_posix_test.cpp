#include <gtest/gtest.h>
#include <unistd.h>

#include "base/secret_protect.h"

namespace crv {
namespace {

TEST(SecretProtectStandIn, RefusesTheOtherScope) {
  const auto user_blob = protect_secret("s", SecretScope::user);
  const auto machine_blob = protect_secret("s", SecretScope::machine);
  ASSERT_TRUE(user_blob && machine_blob);
  const auto a = unprotect_secret(*user_blob, SecretScope::machine);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), "protected data was made for the user scope, not the machine scope");
  const auto b = unprotect_secret(*machine_blob, SecretScope::user);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "protected data was made for the machine scope, not the user scope");
}

TEST(SecretProtectStandIn, UserScopeRefusesAnotherUser) {
  auto blob = protect_secret("s", SecretScope::user);
  ASSERT_TRUE(blob.has_value());
  // The user id sits after "crvdpapi", the version and the scope byte.
  (*blob)[10] = static_cast<char>((*blob)[10] ^ 0x01);
  const auto opened = unprotect_secret(*blob, SecretScope::user);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "protected data was made for another user");
  // A machine blob opens for any user.
  auto machine = protect_secret("s", SecretScope::machine);
  ASSERT_TRUE(machine.has_value());
  (*machine)[10] = static_cast<char>((*machine)[10] ^ 0x01);
  EXPECT_TRUE(unprotect_secret(*machine, SecretScope::machine).has_value());
}

}  // namespace
}  // namespace crv
