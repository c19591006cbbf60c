#include "base/secret_protect.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

using namespace std::string_view_literals;

constexpr SecretScope kScopes[] = {SecretScope::user, SecretScope::machine};

TEST(SecretProtect, FlagsPerScope) {
  EXPECT_EQ(dpapi_flags(SecretScope::user), 1u);
  EXPECT_EQ(dpapi_flags(SecretScope::machine), 5u);
}

TEST(SecretProtect, RoundTripsInBothScopes) {
  for (const SecretScope scope : kScopes) {
    for (const std::string_view secret :
         {"device-secret"sv, "\0\xff\x01 binary\0"sv, ""sv, std::string_view()}) {
      SCOPED_TRACE(dpapi_flags(scope));
      const auto blob = protect_secret(secret, scope);
      ASSERT_TRUE(blob.has_value()) << blob.error().chain();
      const auto opened = unprotect_secret(*blob, scope);
      ASSERT_TRUE(opened.has_value()) << opened.error().chain();
      EXPECT_EQ(*opened, secret);
    }
  }
}

TEST(SecretProtect, RefusesDamagedBlobs) {
  for (const SecretScope scope : kScopes) {
    SCOPED_TRACE(dpapi_flags(scope));
    const auto blob = protect_secret("a secret worth keeping", scope);
    ASSERT_TRUE(blob.has_value()) << blob.error().chain();
    std::string flipped = *blob;
    flipped[flipped.size() - 3] ^= 0x40;
    EXPECT_FALSE(unprotect_secret(flipped, scope).has_value());
    EXPECT_FALSE(unprotect_secret(blob->substr(0, blob->size() / 2), scope).has_value());
    EXPECT_FALSE(unprotect_secret("", scope).has_value());
  }
}

}  // namespace
}  // namespace crv
