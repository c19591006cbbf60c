#include "crv-agent/lib/white_space.h"

#include <cstdint>

namespace crv {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point encoded by one whole UTF-8 sequence.
std::uint32_t decode(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0;
  std::uint32_t c = b0 & (0x7f >> seq.size());
  for (std::size_t i = 1; i < seq.size(); ++i)
    c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3f);
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = sequence_length(static_cast<unsigned char>(text.front()));
    if (n > text.size() || !is_white_space(decode(text.substr(0, n)))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!is_white_space(decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace crv
