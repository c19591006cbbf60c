#include "base/named_mutex.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/strings.h"

namespace crv {
namespace {

TEST(NamedMutex, OneHolderAtATimeAndFreeAfterRelease) {
  const std::string name =
      "Local\\CorvaneAgent-test-" + to_hex(crypto::as_bytes(crypto::random_array<8>()));
  auto first = NamedMutex::create(name);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  ASSERT_TRUE(first->has_value());

  auto second = NamedMutex::create(name);
  ASSERT_TRUE(second.has_value()) << second.error().chain();
  EXPECT_FALSE(second->has_value());

  // Another name is independent.
  auto other = NamedMutex::create(name + "-other");
  ASSERT_TRUE(other.has_value() && other->has_value());

  // A moved guard still holds the name; dropping it frees the name.
  std::optional<NamedMutex> moved = std::move(*first);
  first->reset();
  EXPECT_FALSE(NamedMutex::create(name)->has_value());
  moved.reset();
  auto again = NamedMutex::create(name);
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  EXPECT_TRUE(again->has_value());
}

}  // namespace
}  // namespace crv
