#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/wide.h"

namespace crv {
namespace {

TEST(Strings, NormalizeBaseUrl) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {" https://api.example/x// ", "https://api.example/x"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"///", ""},
      {"", ""},
      {"https://a/ /", "https://a/ "},  // the blank before a removed slash stays
      {"https://a/b/c", "https://a/b/c"},
      {"\t\n\v\f\r https://a \r\n", "https://a"},
      // Non-ASCII White_Space: NEL, NBSP, OGHAM SPACE MARK, EN QUAD, HAIR SPACE, LINE and
      // PARAGRAPH SEPARATOR, NNBSP, MMSP, IDEOGRAPHIC SPACE.
      {"\xc2\x85\xc2\xa0https://a/\xe1\x9a\x80\xe2\x80\x80", "https://a"},
      {"\xe2\x80\x8ahttps://a\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       "https://a"},
      // Not White_Space: ZERO WIDTH SPACE, BOM, MONGOLIAN VOWEL SEPARATOR.
      {"\xe2\x80\x8bhttps://a\xef\xbb\xbf", "\xe2\x80\x8bhttps://a\xef\xbb\xbf"},
      {"https://a\xe1\xa0\x8e", "https://a\xe1\xa0\x8e"},
      // The trim is not repeated after the slashes are gone.
      {"https://a \xc2\xa0/", "https://a \xc2\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_base_url(c.in), c.out) << quote(c.in);
  }
}

TEST(Strings, QuoteEscapes) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
}

TEST(Strings, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Wide, RoundTripAndUnpairedSurrogates) {
  const std::string text = "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80";
  EXPECT_EQ(narrow(widen(text)), text);
  const std::wstring lone{static_cast<wchar_t>(0xd800), L'a'};
  EXPECT_FALSE(narrow_strict(lone));
  EXPECT_EQ(narrow(lone), "\xef\xbf\xbd" "a");
}

}  // namespace
}  // namespace crv
