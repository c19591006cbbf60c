// Byte fixtures for the codec tests: hex text to bytes and back, and nested unknown groups.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "crv-proto/wire.h"

namespace crv::proto::testing {

// "92 02 00" -> {0x92, 0x02, 0x00}; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  std::uint8_t acc = 0;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    acc = static_cast<std::uint8_t>(acc << 4 | v);
    if (++nibbles % 2 == 0) out.push_back(acc);
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
    out += buf;
  }
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A varint length prefix followed by `content`.
inline Bytes delimited(const Bytes& content) {
  Bytes out;
  Writer(out).varint(content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// `depth` nested start groups of field 15 around `inner`, each closed by its end group.
inline Bytes nested_groups(int depth, const Bytes& inner = {}) {
  Bytes out;
  for (int i = 0; i < depth; ++i) out.push_back(0x7b);  // field 15, start group
  out.insert(out.end(), inner.begin(), inner.end());
  for (int i = 0; i < depth; ++i) out.push_back(0x7c);  // field 15, end group
  return out;
}

}  // namespace crv::proto::testing
