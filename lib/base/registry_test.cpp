#include "base/registry.h"

#include <gtest/gtest.h>

#include <cctype>

namespace crv {
namespace {

bool is_guid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

TEST(Registry, ReadsTheMachineGuidAndProductName) {
  const auto guid = read_registry_string("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(guid.has_value()) << guid.error().chain();
  EXPECT_TRUE(is_guid(*guid)) << *guid;
  const auto product =
      read_registry_string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName");
  ASSERT_TRUE(product.has_value()) << product.error().chain();
  EXPECT_FALSE(product->empty());
}

TEST(Registry, MissingValuesAndKeysReportNotFound) {
  for (const auto& [key, value] : {std::pair{"SOFTWARE\\Microsoft\\Cryptography", "NoSuchValue"},
                                   std::pair{"SOFTWARE\\Corvane\\NoSuchKey", "MachineGuid"}}) {
    const auto read = read_registry_string(key, value);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), "reading registry value failed: WIN32_ERROR(2)");
  }
}

}  // namespace
}  // namespace crv
