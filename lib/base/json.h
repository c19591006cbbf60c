// JSON reading with the strictness the wire formats need. nlohmann::json keeps object members
// sorted by key, which is also the order in which the agent writes generic JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace crv {

using Json = nlohmann::json;

enum class Duplicates { Allow, Reject };

// Parses one JSON text; only white space may follow the value. With Duplicates::Reject a
// member name given twice in one object is an error.
Result<Json> parse_json(std::string_view text, Duplicates duplicates = Duplicates::Reject);

}  // namespace crv
