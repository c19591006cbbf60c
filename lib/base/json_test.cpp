#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace crv {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
  return text + "0" + std::string(depth, '}');
}

// The parsed value written back, or "error: " and the error's text.
std::string outcome(const Result<Json>& parsed) {
  return parsed ? parsed->dump() : "error: " + parsed.error().text();
}

TEST(ParseJson, DuplicatesNestingAndSyntax) {
  const std::string too_deep = "error: JSON nested deeper than 128 levels";
  struct Case {
    std::string text;
    Duplicates duplicates;
    std::string want;  // a prefix of the outcome
  };
  const Case cases[] = {
      {R"({"b":[true,null,"x",1.5,-2,18446744073709551615],"a":{}})", Duplicates::Reject,
       R"({"a":{},"b":[true,null,"x",1.5,-2,18446744073709551615]})"},
      {R"({"a":1,"a":2})", Duplicates::Reject, "error: duplicate field `a`"},
      {R"({"a":1,"a":2})", Duplicates::Allow, R"({"a":2})"},
      {R"([{"x":{"y":0,"z":[],"y":1}}])", Duplicates::Reject, "error: duplicate field `y`"},
      {R"({"a":{"b":1},"c":{"b":2}})", Duplicates::Reject, R"({"a":{"b":1},"c":{"b":2}})"},
      {" [1] \n", Duplicates::Reject, "[1]"},
      {"[1] x", Duplicates::Reject, "error: [json.exception.parse_error.101]"},
      {"", Duplicates::Reject, "error: [json.exception.parse_error.101]"},
      {"{\"a\":1,}", Duplicates::Reject, "error: [json.exception.parse_error.101]"},
      {nested_arrays(128), Duplicates::Reject, nested_arrays(128)},
      {nested_arrays(129), Duplicates::Reject, too_deep},
      {nested_arrays(129), Duplicates::Allow, too_deep},
      {nested_objects(128), Duplicates::Reject, nested_objects(128)},
      {nested_objects(129), Duplicates::Reject, too_deep},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(outcome(parse_json(c.text, c.duplicates)).starts_with(c.want))
        << c.text.substr(0, 80) << " gave " << outcome(parse_json(c.text, c.duplicates));
  }
}

// The library's own duplicate hook rescans a parent array at the end of every object in it, which
// made this take minutes; reading the name where it is inserted does not.
TEST(ParseJson, ManyObjectsInOneArray) {
  constexpr std::size_t kCount = 300'000;
  std::string text = "[";
  for (std::size_t i = 0; i < kCount; ++i) text += i == 0 ? "{}" : ",{}";
  text += "]";
  const auto parsed = parse_json(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->size(), kCount);
}

TEST(ParseJsonRecord, KeepsOnlyWhatTheRecordsReaderLooksAt) {
  const std::string_view fields[] = {"a", "b"};
  struct Case {
    std::string text;
    std::string want;  // the kept value, or "error: " and the error's text
    std::size_t length = 0;
  };
  const Case cases[] = {
      // Another member is dropped unseen: what is inside it is not checked for duplicates.
      {R"({"b":2,"c":{"d":[1,{"e":0,"e":1}]},"a":"x"})", R"({"a":"x","b":2})"},
      // Its name may repeat; a kept container is kept empty.
      {R"({"c":1,"c":2,"a":[1,[2]],"b":{"x":1}})", R"({"a":[],"b":{}})"},
      {R"({"c":1})", "{}"},
      {R"({"b":1,"a":0,"b":2})", "error: duplicate field `b`"},
      {R"(["x",{"y":1},3,[4]])", R"(["x",{}])", 4},
      {R"(["x"])", R"(["x"])", 1},
      {R"("text")", R"("text")"},
      {R"({"c":)" + nested_arrays(127) + "}", "{}"},
      {R"({"c":)" + nested_arrays(128) + "}", "error: JSON nested deeper than 128 levels"},
      {R"({"c":[1,2}})", "error: [json.exception.parse_error.101]"},
      {R"({"a":1} x)", "error: [json.exception.parse_error.101]"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_record(c.text, fields);
    const std::string got = parsed ? parsed->value.dump() : "error: " + parsed.error().text();
    EXPECT_TRUE(got.starts_with(c.want)) << c.text.substr(0, 80) << " gave " << got;
    if (parsed) {
      EXPECT_EQ(parsed->length, c.length) << c.text.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace crv
