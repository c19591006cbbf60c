// Environment reading. A variable that is not set, or whose value is not valid Unicode,
// counts as unset; values are returned raw (never trimmed) as UTF-8.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace crv {

std::optional<std::string> env_var(std::string_view name);

// A lookup that configuration code takes, so that tests can hand in a table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
inline EnvLookup process_env() { return [](std::string_view n) { return env_var(n); }; }

}  // namespace crv
