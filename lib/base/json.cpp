#include "base/json.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace crv {
namespace {

// What both readers share: the nesting bound and the first refusal, in the texts their callers
// show. The library's parser calls these as it reads (SAX); a refusal stops it.
class JsonEvents {
 public:
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Json::exception& e) {
    error_ = e.what();
    return false;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 protected:
  bool enter() {
    if (depth_ == kMaxJsonDepth) {
      return refuse("JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  bool refuse(std::string text) {
    error_ = std::move(text);
    return false;
  }
  std::size_t depth_ = 0;

 private:
  std::string error_;
};

// Builds the whole value. A member name is looked up in its own object's map when it is read,
// which keeps the duplicate check from rescanning anything.
class WholeJsonValue : public JsonEvents {
 public:
  explicit WholeJsonValue(Duplicates duplicates) : duplicates_(duplicates) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    // try_emplace leaves `name` as it is when the member exists.
    const auto [at, added] = members.try_emplace(std::move(name));
    if (!added && duplicates_ == Duplicates::Reject) {
      return refuse("duplicate field `" + name + "`");
    }
    member_ = &at->second;
    return true;
  }

  Json take() { return std::move(root_); }

 private:
  // Where a value goes: the root, the end of the open array, or the member just named. The open
  // containers' addresses stay valid, since only the innermost one grows.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& inner = *open_.back();
    if (inner.is_array()) {
      auto& items = inner.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json::value_t kind) {
    if (!enter()) return false;
    open_.push_back(place(Json(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return leave();
  }

  Duplicates duplicates_;
  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
};

// Keeps of a record only what parse_json_record promises; everything below the record's own
// level is read and dropped.
class JsonRecordValue : public JsonEvents {
 public:
  explicit JsonRecordValue(std::span<const std::string_view> fields)
      : fields_(fields), seen_(fields.size(), false) {}

  bool null() {
    return put([] { return Json(nullptr); });
  }
  bool boolean(bool v) {
    return put([v] { return Json(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return put([v] { return Json(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return put([v] { return Json(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) {
    return put([v] { return Json(v); });
  }
  bool string(Json::string_t& v) {
    return put([&v] { return Json(std::move(v)); });
  }
  bool binary(Json::binary_t& v) {
    return put([&v] { return Json::binary(std::move(v)); });
  }
  bool start_object(std::size_t /*size*/) {
    return put([] { return Json(Json::value_t::object); }) && enter();
  }
  bool start_array(std::size_t /*size*/) {
    return put([] { return Json(Json::value_t::array); }) && enter();
  }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool key(Json::string_t& name) {
    if (depth_ != 1) return true;
    const auto at = std::find(fields_.begin(), fields_.end(), name);
    keep_ = at != fields_.end();
    if (!keep_) return true;
    const auto index = static_cast<std::size_t>(at - fields_.begin());
    if (seen_[index]) return refuse("duplicate field `" + name + "`");
    seen_[index] = true;
    member_ = std::move(name);
    return true;
  }

  JsonRecordText take() { return std::move(out_); }

 private:
  // A value (an empty container for one that opens) where it would be kept; made only then.
  template <typename Make>
  bool put(Make make) {
    if (depth_ == 0) {
      out_.value = make();
    } else if (depth_ == 1 && out_.value.is_array()) {
      if (out_.length++ < fields_.size()) out_.value.push_back(make());
    } else if (depth_ == 1 && keep_) {
      out_.value[member_] = make();
    }
    return true;
  }

  std::span<const std::string_view> fields_;
  std::vector<bool> seen_;
  bool keep_ = false;
  std::string member_;
  JsonRecordText out_;
};

template <typename Reader>
bool read_json_with(std::string_view text, Reader& reader) {
  return Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace

Result<Json> parse_json(std::string_view text, Duplicates duplicates) {
  WholeJsonValue reader(duplicates);
  if (!read_json_with(text, reader)) return fail(reader.error());
  return reader.take();
}

Result<JsonRecordText> parse_json_record(std::string_view text,
                                         std::span<const std::string_view> fields) {
  JsonRecordValue reader(fields);
  if (!read_json_with(text, reader)) return fail(reader.error());
  return reader.take();
}

}  // namespace crv
