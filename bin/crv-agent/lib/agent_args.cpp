/*
 * Looks up options and flags by exact match in the argument list.
 */
#include "crv-agent/lib/agent_args.h"

#include <algorithm>

namespace crv {

std::optional<std::string> option_value(const Args& args, std::string_view option) {
  const auto it = std::find(args.begin(), args.end(), option);
  // A trailing option with nothing after it counts as absent.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

bool has_flag(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace crv
