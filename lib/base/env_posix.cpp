/*
 * Reads a variable with getenv. An unset or non-UTF-8 value becomes nullopt; any other value is
 * returned byte for byte.
 */
#include <cstdlib>

#include "base/env.h"
#include "base/strings.h"

namespace crv {

std::optional<std::string> env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace crv
