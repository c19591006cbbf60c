// Internal to the signaling messages: a strict JSON reader that keeps what the generic JSON
// library loses (members in text order, repeated names, integers as written, where each value
// stood) and reports errors with the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::signaling_json {

// Arrays and objects may be nested this deep, the outermost counting as the first level.
inline constexpr int kMaxDepth = 127;

struct Member;

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  double real = 0;
  // String: the text with its escapes resolved. Integer: the digits as written, with sign.
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
  // Where the value stands in the source text: [begin, end).
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Member {
  std::string name;
  Node value;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space; the next byte, not consumed, or none at the end.
  std::optional<char> peek();
  void advance() { ++pos_; }
  [[nodiscard]] std::size_t pos() const { return pos_; }
  [[nodiscard]] std::string_view text() const { return text_; }

  // One complete value, `open` being the number of arrays and objects around it.
  Result<Node> value(int open);
  // A string value; the next byte must be its opening quote.
  Result<std::string> string();
  // Inside an object: the ':' after a member name.
  Result<void> expect_colon();
  // Inside an object after a member: true when another member follows (the next byte is its
  // name's quote), false at the closing '}' (not consumed).
  Result<bool> next_member();

  // Errors positioned after the last byte read, and at the next byte.
  [[nodiscard]] Error error_here(std::string message) const;
  [[nodiscard]] Error error_next(std::string message) const;

 private:
  Result<Node> number();
  Result<Node> literal(std::string_view word, Node node);
  Result<Node> array(int open);
  Result<Node> object(int open);
  Result<void> utf8_sequence(std::string& out);
  Result<std::uint32_t> hex4();
  [[nodiscard]] std::string position_text(std::size_t index) const;

  std::string_view text_;
  std::size_t pos_ = 0;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence",
// "map": how error texts name a value that was found.
std::string describe(const Node& node);

Error invalid_type(const Node& node, std::string_view expected);

}  // namespace crv::signaling_json
