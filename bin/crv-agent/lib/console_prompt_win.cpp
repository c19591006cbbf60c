#include <windows.h>

#include <cstdio>

#include "base/strings.h"
#include "base/wide.h"
#include "base/win_error.h"
#include "crv-agent/lib/console_prompt.h"

namespace crv {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// Console input arrives as UTF-16, whatever the console's code page.
Result<std::string> read_console_line(HANDLE in) {
  std::wstring line;
  while (true) {
    wchar_t c = 0;
    DWORD read = 0;
    if (!ReadConsoleW(in, &c, 1, &read, nullptr)) return fail(last_error("ReadConsoleW"));
    if (read == 0) break;
    line += c;
    if (c == L'\n') break;
  }
  auto utf8 = narrow_strict(line);
  if (!utf8) return fail("console input was not valid UTF-16");
  return std::move(*utf8);
}

// Pipes and files: bytes, one at a time so that nothing after the line end is consumed.
Result<std::string> read_byte_line(HANDLE in) {
  std::string line;
  while (true) {
    char c = 0;
    DWORD read = 0;
    if (!ReadFile(in, &c, 1, &read, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) break;  // the writer has closed the pipe
      return fail(last_error("ReadFile"));
    }
    if (read == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return line;
}

class StandardConsole final : public Console {
 public:
  bool input_is_console() override { return is_console(GetStdHandle(STD_INPUT_HANDLE)); }

  Result<void> write(std::string_view text) override {
    // Log lines may still sit in the C runtime's buffer; keep the order.
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return fail(last_error("GetStdHandle"));
    if (is_console(out)) {
      // A console shows UTF-16 correctly whatever its code page.
      const std::wstring wide = widen(text);
      DWORD written = 0;
      if (!WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
        return fail(last_error("WriteConsoleW"));
      }
      return {};
    }
    DWORD written = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
      return fail(last_error("WriteFile"));
    }
    return {};
  }

  Result<std::string> read_line(bool echo) override {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return fail(last_error("GetStdHandle"));
    DWORD mode = 0;
    if (!GetConsoleMode(in, &mode)) return read_byte_line(in);
    if (echo) return read_console_line(in);
    if (!SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
      return fail(last_error("SetConsoleMode"));
    }
    auto line = read_console_line(in);
    SetConsoleMode(in, mode);
    // The line end that was typed was not shown either.
    if (auto written = write("\r\n"); !written) return fail(written.error());
    return line;
  }
};

}  // namespace

std::unique_ptr<Console> standard_console() { return std::make_unique<StandardConsole>(); }

}  // namespace crv
