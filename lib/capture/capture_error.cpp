#include "capture/capture_error.h"

#include <cstdio>

namespace crv::capture {

std::string CaptureError::text() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "unsupported on this platform: " + detail_;
    case Kind::AccessLost:
      return "capture access lost";
    case Kind::Os:
      return "os error: " + detail_;
  }
  return {};
}

std::string_view CaptureError::debug_name() const {
  switch (kind_) {
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::AccessLost:
      return "AccessLost";
    case Kind::Os:
      return "Os";
  }
  return {};
}

std::string windows_error_message(std::string_view step, std::string_view system_message,
                                  std::int32_t hresult) {
  while (!system_message.empty() &&
         (system_message.back() == ' ' || system_message.back() == '\r' ||
          system_message.back() == '\n' || system_message.back() == '\t')) {
    system_message.remove_suffix(1);
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<std::uint32_t>(hresult));
  std::string out(step);
  out += ": ";
  if (system_message.empty()) return out + code;
  out += system_message;
  out += " (";
  out += code;
  out += ')';
  return out;
}

}  // namespace crv::capture
