#include "clipboard/text_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace crv::clipboard {
namespace {

// Expected values from an independent SipHash-1-3 (a scripting runtime's string hash with its
// key set to zero), fed the text's bytes and 0xFF; the lengths cover every tail size.
TEST(TextHash, MatchesSipHash13WithZeroKeyOverTextAndFF) {
  const struct {
    std::string text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0x30406ea523c53def},
      {"a", 0x719b50b9a4f0e9f3},
      {"abc", 0xef09e0f4895a251d},
      {"1234567", 0xb9a4f30e757fe044},  // with the 0xFF: exactly one word
      {"12345678", 0x40cc4e544a5af2cd},
      {"hello, clipboard", 0xfdf830b81c313972},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 0x3acaa28c660b8741},  // é€😀
      {std::string(100, 'x'), 0x0026afd5632bbea8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_hash(c.text), c.hash) << "text of " << c.text.size() << " bytes";
  }
}

}  // namespace
}  // namespace crv::clipboard
