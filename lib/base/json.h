// JSON reading with the strictness the wire formats need. nlohmann::json keeps object members
// sorted by key, which is also the order in which the agent writes generic JSON.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/error.h"

namespace crv {

using Json = nlohmann::json;

enum class Duplicates { Allow, Reject };

// Arrays and objects may be nested this deep, the outermost counting as the first level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON text; only white space may follow the value. With Duplicates::Reject a
// member name given twice in one object is an error ("duplicate field `name`"); with Allow the
// last one counts. Time grows with the text's length alone (and the log of an object's size).
Result<Json> parse_json(std::string_view text, Duplicates duplicates = Duplicates::Reject);

// What a reader of a record (an object with known members, or an array of the members' values in
// their order) looks at in one JSON text, and nothing more, so that what a hostile text can make
// its reader allocate stays within a small multiple of the text's length:
// - an object keeps only the members named in `fields`, a field named twice being an error as in
//   parse_json; any other member's value is read and dropped, so nothing inside it is checked
//   beyond its syntax and the nesting bound, and its name may repeat;
// - an array keeps its first fields.size() items; `length` counts all of them;
// - a kept value that is an array or object is kept empty: a record's members are plain values,
//   and of a container in their place a reader can only name the kind.
// Any other value at the top is kept as it is. Nesting is bounded as in parse_json.
struct JsonRecordText {
  Json value;
  std::size_t length = 0;  // the array form's item count
};
Result<JsonRecordText> parse_json_record(std::string_view text,
                                         std::span<const std::string_view> fields);

}  // namespace crv
