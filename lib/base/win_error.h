// Windows failures as errors: the failing call's name over its code, carried as an HRESULT
// (HRESULT_FROM_WIN32 of GetLastError()). Windows only.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace crv {

inline HRESULT hresult_from_win32(DWORD code) {
  return code == 0 ? S_OK
                   : static_cast<HRESULT>((code & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

// The error of `call` with GetLastError() as an HRESULT.
inline Error last_error(std::string call) {
  return Error::os(std::move(call), hresult_from_win32(GetLastError()));
}
inline Error hresult_error(std::string call, HRESULT hr) {
  return Error::os(std::move(call), hr);
}

}  // namespace crv
