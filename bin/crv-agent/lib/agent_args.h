// Option rules shared by every reader of the agent's argument list: exact, case-sensitive
// matches; a valued option takes the argument after its first occurrence (absent when that is the
// last argument); flags count anywhere; unknown arguments are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crv {

using Args = std::vector<std::string>;

std::optional<std::string> option_value(const Args& args, std::string_view option);
bool has_flag(const Args& args, std::string_view flag);

}  // namespace crv
