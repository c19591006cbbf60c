#include <gtest/gtest.h>

#include "base/secret_protect.h"

namespace crv {
namespace {

TEST(SecretProtectWin, BlobDoesNotShowTheSecret) {
  constexpr std::string_view secret = "a secret worth keeping";
  for (const SecretScope scope : {SecretScope::user, SecretScope::machine}) {
    const auto blob = protect_secret(secret, scope);
    ASSERT_TRUE(blob.has_value()) << blob.error().chain();
    EXPECT_EQ(blob->find(secret), std::string::npos);
    EXPECT_EQ(blob->find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace crv
