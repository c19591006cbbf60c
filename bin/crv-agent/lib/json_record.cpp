#include "crv-agent/lib/json_record.h"

namespace crv {

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<JsonRecord> JsonRecord::open(const Json& value, std::string_view record_name,
                                    std::vector<std::string_view> fields) {
  return open(value, value.is_array() ? value.size() : 0, record_name, std::move(fields));
}

Result<JsonRecord> JsonRecord::open(const JsonRecordText& parsed, std::string_view record_name,
                                    std::vector<std::string_view> fields) {
  return open(parsed.value, parsed.length, record_name, std::move(fields));
}

Result<JsonRecord> JsonRecord::open(const Json& value, std::size_t length,
                                    std::string_view record_name,
                                    std::vector<std::string_view> fields) {
  const std::string expected =
      "struct " + std::string(record_name) + " with " + std::to_string(fields.size()) + " elements";
  if (value.is_array() && length != fields.size()) {
    return fail("invalid length " + std::to_string(length) + ", expected " + expected);
  }
  if (!value.is_array() && !value.is_object()) {
    return fail("invalid type: " + describe_json(value) + ", expected struct " +
                std::string(record_name));
  }
  return JsonRecord(value, std::move(fields));
}

const Json* JsonRecord::find(std::string_view field) const {
  if (value_->is_object()) {
    const auto it = value_->find(field);
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return &(*value_)[i];
  }
  return nullptr;
}

Result<std::string> JsonRecord::required_string(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  if (!v->is_string()) return fail("invalid type: " + describe_json(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> JsonRecord::optional_string(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail("invalid type: " + describe_json(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<bool>> JsonRecord::optional_bool(std::string_view field) const {
  const Json* v = find(field);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return fail("invalid type: " + describe_json(*v) + ", expected a boolean");
  return v->get<bool>();
}

}  // namespace crv
