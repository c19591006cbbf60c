/*
 * Encodes and strictly decodes standard base64 with one 64-symbol alphabet and a reverse table
 * built at compile time. The decoder checks in a fixed order: bytes outside the alphabet before
 * the trailing '=' run, then total length, then whether the padding matches the number of leftover
 * symbols. Only after that does it turn 6-bit groups into bytes, and it finally requires the
 * unused bits of the last symbol to be zero. The encoder turns each 3 bytes into 4 symbols and
 * pads a final short group.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace crv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the alphabet's characters, which map to their index: 'A' gives 0
// and '/' gives 63.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

Error invalid_byte(std::size_t offset, unsigned char byte) {
  return Error("Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // Characters outside the alphabet are reported first, wherever they stand; '=' is only
  // allowed as the final one or two characters of the text.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  // Only positions before the stripped padding are checked. For "Z===" at most two '=' are
  // stripped, so data_len is 2 and the '=' at offset 1 is reported as an invalid byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (i < data_len && kTable[c] < 0) return fail(invalid_byte(i, c));
  }
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  const std::size_t padding = text.size() - data_len;
  // Two leftover symbols carry one byte and need "==", three carry two bytes and need "=". Zero or
  // one leftover symbol cannot take padding at all. For example, "Zm8=" has data_len 3 and padding
  // 1, which is accepted.
  if (padding > 0 && (data_len % 4 == 0 || data_len % 4 == 1 || (data_len % 4 == 3 && padding != 1) ||
                      (data_len % 4 == 2 && padding != 2))) {
    return fail("Invalid padding.");
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Only the low `bits` bits of acc are pending. Older bits shift out past bit 31 or are masked
    // off by the & 0xff when a byte is emitted.
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // For "Zh==", 'Z' and 'h' give 12 bits. One byte is emitted, and 4 bits remain: 33 & 15 is 1, so
  // the error names 'h' at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                ", offset " + std::to_string(last) + ".");
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One trailing byte fills 8 of 12 bits, so two symbols are written, the second carrying 4 zero
    // bits.
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace crv
