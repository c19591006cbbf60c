#include "base/wide.h"

#include <cstdint>

#include "base/strings.h"

namespace crv {
namespace {

// Decodes one code unit sequence of UTF-16 (wchar_t is 16 bits on Windows, 32 on Linux;
// only the low 16 bits are taken as UTF-16 units).
std::optional<std::string> to_utf8(std::wstring_view in, bool strict) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(in[i]) & 0xffff;
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < in.size()) {
      const std::uint32_t lo = static_cast<std::uint32_t>(in[i + 1]) & 0xffff;
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        append_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
        ++i;
        continue;
      }
    }
    if (u >= 0xd800 && u <= 0xdfff) {
      if (strict) return std::nullopt;
      u = 0xfffd;
    }
    append_utf8(out, u);
  }
  return out;
}

}  // namespace

std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto bad = [&] {
    out += static_cast<wchar_t>(0xfffd);
    ++i;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      bad();
      continue;
    }
    if (i + len > s.size()) {
      bad();
      continue;
    }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok || (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
        (len == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      bad();
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xd800 + (cp >> 10));
      out += static_cast<wchar_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string narrow(std::wstring_view s) { return *to_utf8(s, false); }
std::optional<std::string> narrow_strict(std::wstring_view s) { return to_utf8(s, true); }

}  // namespace crv
