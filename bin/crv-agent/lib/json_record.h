// Typed records read from parsed API responses, with the decoder rules the API relies on: a
// record is a JSON object (unknown members ignored) or an array holding exactly its fields in
// declaration order. Errors use the decoder's wording ("missing field `code`",
// "invalid type: integer `5`, expected a string", "invalid length 3, expected ...").
// Duplicate members are rejected earlier, by parse_json or parse_json_record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace crv {

class JsonRecord {
 public:
  // `fields` lists every field of the record in declaration order; `value` must outlive the
  // reader.
  static Result<JsonRecord> open(const Json& value, std::string_view record_name,
                                 std::vector<std::string_view> fields);
  // The same over what parse_json_record kept of a text, with the same fields.
  static Result<JsonRecord> open(const JsonRecordText& parsed, std::string_view record_name,
                                 std::vector<std::string_view> fields);

  [[nodiscard]] Result<std::string> required_string(std::string_view field) const;
  // Absent or null: nullopt.
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view field) const;
  // Absent: nullopt; null is a type error.
  [[nodiscard]] Result<std::optional<bool>> optional_bool(std::string_view field) const;

 private:
  JsonRecord(const Json& value, std::vector<std::string_view> fields)
      : value_(&value), fields_(std::move(fields)) {}
  // `length`: the array form's item count, which `value` may hold only the first of.
  static Result<JsonRecord> open(const Json& value, std::size_t length,
                                 std::string_view record_name,
                                 std::vector<std::string_view> fields);
  [[nodiscard]] const Json* find(std::string_view field) const;

  const Json* value_;
  std::vector<std::string_view> fields_;
};

// How an error text names a value that was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json(const Json& value);

}  // namespace crv
