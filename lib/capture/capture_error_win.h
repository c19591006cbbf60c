// Windows failures as capture errors. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "capture/capture_error.h"

namespace crv::capture {

// The system's message for an HRESULT, empty when it has none.
std::string windows_error_text(HRESULT hr);

// "<system message> (0x........)": the Windows error text of a failed call without its step.
std::string windows_error_description(HRESULT hr);

// Os("<step>: <system message> (0x........)") for a failed call.
CaptureError os_error(std::string_view step, HRESULT hr);

// A failed call that makes a capturer: Unsupported("<step>: not implemented") where the system
// lacks the call (E_NOTIMPL), an answer no later try changes; otherwise os_error. Not
// DXGI_ERROR_UNSUPPORTED: a display mode change may bring it and take it away again.
CaptureError setup_error(std::string_view step, HRESULT hr);

}  // namespace crv::capture
