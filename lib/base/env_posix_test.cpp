/*
 * Sets or clears one process variable per case and reads it back. Unset and invalid UTF-8 both
 * read as nullopt, an empty value stays an empty string, and spaces and UTF-8 bytes come back
 * untrimmed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/env.h"

namespace crv {
namespace {

TEST(EnvPosix, ValuesAsUtf8) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::string()},
      {"  /home/ren\xc3\xa9 ", std::string("  /home/ren\xc3\xa9 ")},
      {"a\xff" "b", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("CRV_ENV_TEST", c.value, 1);
    } else {
      unsetenv("CRV_ENV_TEST");
    }
    EXPECT_EQ(env_var("CRV_ENV_TEST"), c.expected) << (c.value ? c.value : "(unset)");
  }
  // Leaves the variable unset so later tests do not see the last case's value.
  unsetenv("CRV_ENV_TEST");
}

}  // namespace
}  // namespace crv
