#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/wide.h"

namespace crv {
namespace {

TEST(Strings, NormalizeBaseUrl) {
  EXPECT_EQ(normalize_base_url(" https://api.example/// \t"), "https://api.example");
  EXPECT_EQ(normalize_base_url("http://127.0.0.1:3000"), "http://127.0.0.1:3000");
  EXPECT_EQ(normalize_base_url("///"), "");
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
