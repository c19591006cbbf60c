/*
 * Builds and prints Error values. os tags a message with a code, and context wraps an error as the
 * shared, immutable cause of a new one, copying from an lvalue and moving from an rvalue. text,
 * chain and root then walk that chain from the outermost error down to the innermost.
 */
#include "base/error.h"

#include <cstdio>

namespace crv {

Error Error::os(std::string step, std::int64_t code) {
  Error e(std::move(step));
  e.os_code_ = code;
  return e;
}

Error Error::context(std::string text) const& {
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::context(std::string text) && {
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string Error::text() const {
  if (!os_code_) return message_;
  char code[32];
  // HRESULTs read best in hexadecimal; errno values and Win32 codes in decimal.
  if (*os_code_ < 0 && *os_code_ >= INT32_MIN) {
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(static_cast<std::int32_t>(*os_code_)));
  } else {
    std::snprintf(code, sizeof code, "%lld", static_cast<long long>(*os_code_));
  }
  return message_ + "\nos error: " + code;
}

std::string Error::chain() const {
  std::string out = text();
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    out += ": ";
    out += e->text();
  }
  return out;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

}  // namespace crv
