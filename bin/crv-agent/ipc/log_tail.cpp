/*
 * Reads the end of a log file as valid UTF-8. next_sequence sizes one sequence, utf8_lossy walks
 * the bytes with it, keeping valid sequences and writing one U+FFFD per invalid run, and
 * read_log_tail feeds it the file's last bytes, then drops the partial first line.
 */
#include "crv-agent/ipc/log_tail.h"

#include <fstream>
#include <system_error>

#include "base/files.h"

namespace crv::ipc {

namespace {

// How many bytes of a well-formed sequence start at `at`, or how many to replace by one U+FFFD.
struct Sequence {
  std::size_t length;
  bool valid;
};

// An invalid result's length counts the lead plus the continuation bytes that passed. So a
// truncated E2 82 yields {2, false} and becomes one replacement, while E0 80 stops at k=1 because
// 0x80 is below the 0xA0 bound.
Sequence next_sequence(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= s.size()) return {k, false};
    const unsigned char c = byte(at + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return {k, false};
  }
  return {need + 1, true};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Sequence seq = next_sequence(bytes, at);
    if (seq.valid) {
      out.append(bytes.substr(at, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // This always advances at least one byte, so the loop ends.
    at += seq.length;
  }
  return out;
}

std::string read_log_tail(const std::filesystem::path& folder, std::uint64_t size,
                          std::string_view name) {
  const auto path = folder / utf8_path(name);
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  std::error_code ec;
  // An unknown size counts as 0: nothing is cut and the read starts at the front.
  std::uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) length = 0;
  const bool cut = length > size;
  if (cut) file.seekg(static_cast<std::streamoff>(length - size));
  if (!file) file.clear();  // a failed move reads from where the file is

  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    file.read(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
    const auto n = file.gcount();
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);

  std::string text = utf8_lossy(bytes);
  // Example: the 24 bytes "first line\nsecond\nthird\n" with size 15 are read from offset 9,
  // giving "e\nsecond\nthird\n" and, after this step, "second\nthird\n". Text with no line feed
  // stays as read.
  if (cut) {
    if (const auto newline = text.find('\n'); newline != std::string::npos) {
      text.erase(0, newline + 1);
    }
  }
  return text;
}

}  // namespace crv::ipc
