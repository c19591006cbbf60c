/*
 * Turns the HRESULT of a failed Windows call into capture error text. windows_error_text asks the
 * system for the code's message. The other three functions pass that message and the code through
 * windows_error_message. os_error wraps the result as an Os error, and setup_error makes E_NOTIMPL
 * Unsupported instead.
 */
#include "capture/capture_error_win.h"

#include "base/wide.h"

namespace crv::capture {

std::string windows_error_text(HRESULT hr) {
  // Win32 codes carried as HRESULTs are looked up by their own number.
  const DWORD id = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? static_cast<DWORD>(HRESULT_CODE(hr))
                                                          : static_cast<DWORD>(hr);
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, id, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // A zero length means the system has no message; the empty result makes windows_error_message
  // print the bare code.
  if (length == 0 || buffer == nullptr) return {};
  std::string text = narrow(std::wstring_view(buffer, length));
  LocalFree(buffer);
  return text;
}

std::string windows_error_description(HRESULT hr) {
  // An empty step makes the message begin with ": ", which substr(2) cuts off; without a system
  // message only "0x........" is left.
  return windows_error_message("", windows_error_text(hr), hr).substr(2);  // no ": "
}

CaptureError os_error(std::string_view step, HRESULT hr) {
  return CaptureError::os(windows_error_message(step, windows_error_text(hr), hr));
}

CaptureError setup_error(std::string_view step, HRESULT hr) {
  if (hr == E_NOTIMPL) return CaptureError::unsupported(std::string(step) + ": not implemented");
  return os_error(step, hr);
}

}  // namespace crv::capture
