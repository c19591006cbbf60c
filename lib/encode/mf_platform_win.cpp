/*
 * Looks up each Media Foundation entry point the encoder uses in a DLL loaded from System32 and
 * fills a table of function pointers. The first entry point that cannot be found ends the lookup,
 * and the module is freed. Any failure is turned into an OS error that names the step that failed.
 * mf_platform runs the loader once for mfplat.dll and keeps that outcome for the rest of the
 * process, failures included.
 */
#include "encode/mf_platform_win.h"

#include <string>
#include <type_traits>

#include "base/wide.h"
#include "base/win_error.h"
#include "capture/capture_error_win.h"

namespace crv::encode {
namespace {

// GetLastError is turned into an HRESULT, so Win32 code 126 reads as 0x8007007E. It must be called
// before any other API call can overwrite the thread's last error.
std::unexpected<capture::CaptureError> last_os_error(const std::string& step) {
  return std::unexpected(capture::os_error(step, hresult_from_win32(GetLastError())));
}

}  // namespace

capture::CaptureResult<MfPlatform> load_mf_platform(const wchar_t* dll) {
  // Only System32: a DLL of that name beside the program or on the search path is never loaded.
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return last_os_error("LoadLibraryExW " + narrow(dll));

  MfPlatform mf{};
  const char* missing = nullptr;
  // After the first miss every later lookup is skipped, so the error names the first absent entry
  // point and the last error still belongs to that lookup. The result goes through void* into the
  // member's own pointer type.
  auto find = [&](const char* name, auto& entry) {
    if (missing != nullptr) return;
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (entry == nullptr) missing = name;
  };
  find("MFStartup", mf.MFStartup);
  find("MFShutdown", mf.MFShutdown);
  find("MFTEnumEx", mf.MFTEnumEx);
  find("MFCreateMediaType", mf.MFCreateMediaType);
  find("MFCreateMemoryBuffer", mf.MFCreateMemoryBuffer);
  find("MFCreateSample", mf.MFCreateSample);
  if (missing != nullptr) {
    // The error is built before FreeLibrary, which could otherwise change the last error it
    // reports.
    auto error = last_os_error(std::string("GetProcAddress ") + missing);
    FreeLibrary(module);
    return error;
  }
  return mf;
}

const capture::CaptureResult<MfPlatform>& mf_platform() {
  // A function-local static is initialised once, even with concurrent callers. A failed load is
  // cached like a success and is never retried.
  static const capture::CaptureResult<MfPlatform> platform = load_mf_platform(L"mfplat.dll");
  return platform;
}

}  // namespace crv::encode
