/*
 * Checks that encoding then decoding returns the input for every length modulo 3 and for bytes
 * like NUL and 0xff. Then checks that each malformed text is rejected with the exact message of
 * the check that catches it first.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

TEST(Base64, RoundTripsEveryLengthMod3) {
  for (const std::string& s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                              std::string("\0\xff\x10", 3)}) {
    const auto text = base64_encode(s);
    auto back = decode_base64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
}

TEST(Base64, StrictDecoderRejects) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "Zm8AZg===" has length 9, but its third '=' is reported first, because only two trailing '='
  // are stripped and the byte check runs before the length check.
  const Case cases[] = {
      {"Zm8", "Invalid input length."},             // padding missing
      {"Zm8==", "Invalid input length."},           // one "=" too many
      {"Zm8AZg===", "Invalid byte 61, offset 6."},
      {"Zg=", "Invalid input length."},
      {"Zm9v\n", "Invalid byte 10, offset 4."},     // trailing line feed
      {" Zm9v", "Invalid byte 32, offset 0."},      // white space anywhere
      {"Zm-v", "Invalid byte 45, offset 2."},       // URL-safe alphabet
      {"Zm9=Zm9v", "Invalid byte 61, offset 3."},   // padding inside
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero unused bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid byte 61, offset 1."},
      {"====", "Invalid byte 61, offset 0."},
  };
  for (const Case& c : cases) {
    auto r = decode_base64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace crv
