// The closed set of capture failures, shared by the capture back ends and the video encoders.
// Callers match the kind where their handling differs (AccessLost: recreate the capturer) and
// otherwise turn it into a crv::Error that keeps the CaptureError as its payload.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::capture {

class CaptureError {
 public:
  enum class Kind : std::uint8_t { Unsupported, AccessLost, Os };

  // A fixed text naming what this platform or device lacks.
  static CaptureError unsupported(std::string text) {
    return CaptureError(Kind::Unsupported, std::move(text));
  }
  // The desktop duplication was lost; the owner recreates the capturer.
  static CaptureError access_lost() { return CaptureError(Kind::AccessLost, {}); }
  // Any other failure; the message names the failing step ("AcquireNextFrame: ...").
  static CaptureError os(std::string message) { return CaptureError(Kind::Os, std::move(message)); }
  static CaptureError monitor_not_found() { return os("monitor not found"); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The text of Unsupported, the message of Os, empty for AccessLost.
  [[nodiscard]] const std::string& detail() const { return detail_; }

  // Display form: "unsupported on this platform: <text>", "capture access lost",
  // "os error: <message>".
  [[nodiscard]] std::string text() const;
  // "Unsupported", "AccessLost" or "Os".
  [[nodiscard]] std::string_view debug_name() const;

  // The system-wide error with this value as its payload (Error::find<CaptureError>()).
  [[nodiscard]] Error to_error() const { return Error::with_payload(text(), *this); }

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

template <typename T>
using CaptureResult = std::expected<T, CaptureError>;

// The message of a failed Windows call: "<step>: <system message> (0x887A0026)", or
// "<step>: 0x887A0026" when the system has no message for the code. Trailing white space of the
// system message (FormatMessage ends it with a line break) is dropped.
std::string windows_error_message(std::string_view step, std::string_view system_message,
                                  std::int32_t hresult);

}  // namespace crv::capture
