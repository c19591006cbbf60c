/*
 * A strict recursive-descent JSON reader. Reader keeps one cursor, pos_, into text_: value looks
 * at the first non-blank byte and hands off to object, array, string, literal or number, and
 * containers recurse with open + 1 until kMaxDepth stops them. Strings come back with escapes
 * resolved and their UTF-8 checked, integers keep their source digits, and floats go through
 * from_chars. Every Node records its [begin, end) offsets, and errors end with a line and column
 * taken from position_text. describe and invalid_type turn a found value into text for
 * type-mismatch errors.
 */
#include "crv-agent/signaling/signaling_messages_json.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "base/strings.h"

namespace crv::signaling_json {
namespace {

// Compares plain ASCII bytes, independent of locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal literal that the floating-point conversion found out of range is too
// large (an error) rather than too small (zero).
bool overflows(std::string_view literal) {
  // The sign cannot change whether the magnitude is too large or too small.
  if (!literal.empty() && literal.front() == '-') literal.remove_prefix(1);
  const auto exp_at = literal.find_first_of("eE");
  std::int64_t exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = literal.substr(exp_at + 1);
    bool negative = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      negative = e.front() == '-';
      e.remove_prefix(1);
    }
    // number() has already checked that these are digits. The clamp stops a very long exponent
    // from overflowing int64, so "1e99999999999" counts as 1e9.
    for (char c : e) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
    literal = literal.substr(0, exp_at);
  }
  const auto dot = literal.find('.');
  const std::string_view whole = literal.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : literal.substr(dot + 1);
  // Decimal magnitude of the first significant digit.
  std::int64_t magnitude;
  // number() forbids leading zeros, so whole is "0" only for literals like 0.xxx. Otherwise its
  // length is the magnitude: "123.4e306" gives 3 + 306 = 309 > 0, so it overflows. "0.00012e-320"
  // gives -3 - 320, so it underflows.
  if (whole != "0") {
    magnitude = static_cast<std::int64_t>(whole.size());
  } else {
    const auto first = fraction.find_first_not_of('0');
    // A fraction that is all zeros means the value is zero, which cannot be too large.
    if (first == std::string_view::npos) return false;
    magnitude = -static_cast<std::int64_t>(first);
  }
  // A positive sum means the value is at least 1, so being out of range can only mean it is too
  // large.
  return magnitude + exponent > 0;
}

std::string format_float(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // If to_chars fails, the text is left empty.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // Shortest-form to_chars writes 5.0 as "5", so ".0" is added to keep it looking like a float.
  // 'e' covers exponent forms, and 'n' covers "inf" and "nan".
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::optional<char> Reader::peek() {
  // Skipped white space stays consumed, but the byte that is returned is not.
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

Error Reader::error_here(std::string message) const {
  return Error(std::move(message) + position_text(pos_));
}

Error Reader::error_next(std::string message) const {
  // Clamped so the reported position never goes past the end of the text.
  return Error(std::move(message) + position_text(std::min(pos_ + 1, text_.size())));
}

std::string Reader::position_text(std::size_t index) const {
  const std::string_view before = text_.substr(0, index);
  const auto newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

Result<Node> Reader::value(int open) {
  const auto c = peek();
  if (!c) return fail(error_here("EOF while parsing a value"));
  switch (*c) {
    case '{':
      return object(open);
    case '[':
      return array(open);
    case '"': {
      Node node;
      node.kind = Node::Kind::String;
      // The node spans from the opening quote to just past the closing quote.
      node.begin = pos_;
      auto text = string();
      if (!text) return fail(std::move(text.error()));
      node.text = std::move(*text);
      node.end = pos_;
      return node;
    }
    case 't': {
      Node node;
      node.kind = Node::Kind::Bool;
      node.boolean = true;
      return literal("true", std::move(node));
    }
    case 'f': {
      Node node;
      node.kind = Node::Kind::Bool;
      return literal("false", std::move(node));
    }
    case 'n':
      // A default Node already has kind Null.
      return literal("null", Node{});
    default:
      // number() depends on this check, because it reads text_[pos_] without a bounds test.
      if (*c == '-' || is_digit(*c)) return number();
      return fail(error_next("expected value"));
  }
}

// Matches the word byte by byte. "tru" at the end of input gives the EOF error, while "trux" gives
// "expected ident", placed after the byte that did not match.
Result<Node> Reader::literal(std::string_view word, Node node) {
  node.begin = pos_;
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (text_[pos_++] != expected) return fail(error_here("expected ident"));
  }
  node.end = pos_;
  return node;
}

Result<Node> Reader::number() {
  Node node;
  node.begin = pos_;
  // One digit that must be there: EOF or another byte is an error.
  const auto need_digit = [this]() -> Result<void> {
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      // The bad byte is consumed first so that error_here points just after it.
      ++pos_;
      return fail(error_here("invalid number"));
    }
    return {};
  };
  const auto digits = [this] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };

  if (text_[pos_] == '-') ++pos_;
  if (auto d = need_digit(); !d) return fail(std::move(d.error()));
  // A leading zero may not be followed by digits: "0" and "-0" pass, "01" fails.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return fail(error_next("invalid number"));
  } else {
    digits();
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (auto d = need_digit(); !d) return fail(std::move(d.error()));
    digits();
    integer = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (auto d = need_digit(); !d) return fail(std::move(d.error()));
    digits();
    integer = false;
  }
  node.end = pos_;
  const std::string_view literal = text_.substr(node.begin, node.end - node.begin);
  // Integers are never converted, so any number of digits passes here unchanged in text.
  if (integer) {
    node.kind = Node::Kind::Integer;
    node.text = std::string(literal);
    return node;
  }
  node.kind = Node::Kind::Float;
  const auto [end, ec] =
      std::from_chars(literal.data(), literal.data() + literal.size(), node.real);
  // from_chars reports both overflow and underflow as out of range; overflows() tells them apart.
  // Underflow becomes a zero with the literal's sign, so "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(literal)) return fail(error_here("number out of range"));
    node.real = literal.front() == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != literal.data() + literal.size()) {
    return fail(error_here("invalid number"));
  }
  return node;
}

Result<std::uint32_t> Reader::hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    const char c = text_[pos_++];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail(error_here("invalid escape"));
    }
    // Each hex digit shifts in four bits: "00e9" gives 0xe9 = 233.
    value = value << 4 | digit;
  }
  return value;
}

Result<void> Reader::utf8_sequence(std::string& out) {
  // string() calls this only when the byte at pos_ is 0x80 or above. A lone continuation byte or a
  // lead byte of 0xf8 or more is rejected here.
  const auto lead = static_cast<unsigned char>(text_[pos_]);
  std::size_t length;
  std::uint32_t cp;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    cp = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    cp = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return fail(error_next("invalid UTF-8"));
  }
  if (pos_ + length > text_.size()) return fail(error_next("invalid UTF-8"));
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(text_[pos_ + k]);
    if ((c & 0xc0) != 0x80) return fail(error_next("invalid UTF-8"));
    cp = cp << 6 | (c & 0x3f);
  }
  // Rejects overlong forms (C0 80 decodes to 0 with length 2), code points above U+10FFFF, and
  // encoded surrogates. Valid bytes are copied exactly as they are.
  if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) ||
      cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    return fail(error_next("invalid UTF-8"));
  }
  out.append(text_.substr(pos_, length));
  pos_ += length;
  return {};
}

Result<std::string> Reader::string() {
  // Callers ensure the byte at pos_ is '"'.
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    // Plain bytes are copied in runs.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // A run stops at a quote, a backslash, a raw control byte or a non-ASCII byte, and each of
      // these is handled below.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));

    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw control bytes, including a newline, must be escaped inside strings.
    if (c < 0x20) {
      ++pos_;
      return fail(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      if (auto r = utf8_sequence(out); !r) return fail(std::move(r.error()));
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) return fail(error_here("EOF while parsing a string"));
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = hex4();
        if (!cp) return fail(std::move(cp.error()));
        if (*cp >= 0xdc00 && *cp <= 0xdfff) {
          return fail(error_here("lone trailing surrogate in hex escape"));
        }
        if (*cp >= 0xd800 && *cp <= 0xdbff) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return fail(error_here("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return fail(std::move(low.error()));
          if (*low < 0xdc00 || *low > 0xdfff) {
            return fail(error_here("lone leading surrogate in hex escape"));
          }
          *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
        }
        append_utf8(out, *cp);
        break;
      }
      default:
        return fail(error_here("invalid escape"));
    }
  }
}

Result<Node> Reader::array(int open) {
  // open counts the containers around this one, so a top-level array has open 0. The 128th nested
  // level is the one refused.
  if (open >= kMaxDepth) return fail(error_next("recursion limit exceeded"));
  Node node;
  node.kind = Node::Kind::Array;
  node.begin = pos_;
  ++pos_;
  auto next = peek();
  if (!next) return fail(error_here("EOF while parsing a list"));
  if (*next != ']') {
    for (;;) {
      auto item = value(open + 1);
      if (!item) return fail(std::move(item.error()));
      node.items.push_back(std::move(*item));
      next = peek();
      if (!next) return fail(error_here("EOF while parsing a list"));
      if (*next == ',') {
        ++pos_;
        // Catches "[1,]" without calling value(), so the error names the trailing comma.
        if (peek() == ']') return fail(error_next("trailing comma"));
        continue;
      }
      if (*next == ']') break;
      return fail(error_next("expected `,` or `]`"));
    }
  }
  // Consumes the ']' that the loop or the empty-array check stopped at.
  ++pos_;
  node.end = pos_;
  return node;
}

Result<Node> Reader::object(int open) {
  if (open >= kMaxDepth) return fail(error_next("recursion limit exceeded"));
  Node node;
  node.kind = Node::Kind::Object;
  node.begin = pos_;
  ++pos_;
  auto next = peek();
  if (!next) return fail(error_here("EOF while parsing an object"));
  if (*next != '}') {
    for (;;) {
      // Only the first pass depends on the peeked byte. After that, next_member() has already
      // checked for the quote, which is why next is set to '"'.
      if (*next != '"') return fail(error_next("key must be a string"));
      auto name = string();
      if (!name) return fail(std::move(name.error()));
      if (auto c = expect_colon(); !c) return fail(std::move(c.error()));
      auto member = value(open + 1);
      if (!member) return fail(std::move(member.error()));
      // Members stay in text order, and a repeated name is kept as another entry.
      node.members.push_back(Member{std::move(*name), std::move(*member)});
      auto after = next_member();
      if (!after) return fail(std::move(after.error()));
      if (!*after) break;
      next = '"';
    }
  }
  // Consumes the '}', which next_member() or the empty-object check left in place.
  ++pos_;
  node.end = pos_;
  return node;
}

Result<void> Reader::expect_colon() {
  const auto c = peek();
  if (!c) return fail(error_here("EOF while parsing an object"));
  if (*c != ':') return fail(error_next("expected `:`"));
  ++pos_;
  return {};
}

Result<bool> Reader::next_member() {
  auto c = peek();
  if (!c) return fail(error_here("EOF while parsing an object"));
  if (*c == '}') return false;
  if (*c != ',') return fail(error_next("expected `,` or `}`"));
  ++pos_;
  c = peek();
  // After a comma something must follow, so EOF here is reported as a missing value.
  if (!c) return fail(error_here("EOF while parsing a value"));
  if (*c == '}') return fail(error_next("trailing comma"));
  if (*c != '"') return fail(error_next("key must be a string"));
  return true;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return node.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Integer:
      return "integer `" + node.text + "`";
    case Node::Kind::Float:
      // Goes through format_float, so a whole-number double is shown with ".0".
      return "floating point `" + format_float(node.real) + "`";
    case Node::Kind::String:
      return "string " + quote(node.text);
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  // Reached only for a kind outside the enum's listed values.
  return "value";
}

// For example: "invalid type: integer `5`, expected a string", with expected supplied by the
// caller.
Error invalid_type(const Node& node, std::string_view expected) {
  return Error("invalid type: " + describe(node) + ", expected " + std::string(expected));
}

}  // namespace crv::signaling_json
