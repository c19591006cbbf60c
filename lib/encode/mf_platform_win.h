// Media Foundation's platform calls, looked up at run time in System32's mfplat.dll rather than
// imported: the editions of Windows sold without the media features (N, KN) lack that DLL, and
// Windows does not start a program that imports it there at all. Windows only.
#pragma once

// clang-format off
#include <windows.h>
#include <mfapi.h>
// clang-format on

#include "capture/capture_error.h"

namespace crv::encode {

// The entry points the hardware encoder calls, named as mfplat.dll exports them.
struct MfPlatform {
  decltype(&::MFStartup) MFStartup;
  decltype(&::MFShutdown) MFShutdown;
  decltype(&::MFTEnumEx) MFTEnumEx;
  decltype(&::MFCreateMediaType) MFCreateMediaType;
  decltype(&::MFCreateMemoryBuffer) MFCreateMemoryBuffer;
  decltype(&::MFCreateSample) MFCreateSample;
};

// Loads `dll` from System32 alone and looks up every entry point; the module then stays loaded
// for the rest of the process. A missing DLL or entry point is an Os error naming the step:
// "LoadLibraryExW <dll>: ..." or "GetProcAddress <entry point>: ...".
capture::CaptureResult<MfPlatform> load_mf_platform(const wchar_t* dll);

// mfplat.dll, loaded on first use; the outcome, a failure too, holds for the whole process.
const capture::CaptureResult<MfPlatform>& mf_platform();

}  // namespace crv::encode
