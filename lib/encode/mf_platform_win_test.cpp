// Media Foundation loaded at run time, and what a system without it (an edition of Windows sold
// without the media features) gets: the same loader given a DLL name that System32 lacks.
#include "encode/mf_platform_win.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wide.h"
#include "encode/encoder_choice.h"
#include "encode/mf_encoder_win.h"
#include "encode/video_encoder_test_support.h"

namespace crv::encode {
namespace {

using testing::LogCapture;

// A DLL name that System32 does not hold, so loading it fails the way it would on an edition
// without Media Foundation.
constexpr const wchar_t* kAbsentDll = L"crv-absent-mfplat.dll";

TEST(MfPlatform, LoadsItsEntryPointsOrNamesTheStepThatFailed) {
  struct Case {
    const wchar_t* dll;
    const char* error_start;  // nullptr: every entry point is found
    const char* error_end;
  };
  // Each failing case checks the error's start, which names the step, and its end, the HRESULT in
  // hex. version.dll is a real system DLL, so loading it succeeds and the first lookup, MFStartup,
  // fails.
  const Case cases[] = {
      {L"mfplat.dll", nullptr, nullptr},
      {kAbsentDll, "os error: LoadLibraryExW crv-absent-mfplat.dll: ", "(0x8007007E)"},
      // A system DLL, but not Media Foundation.
      {L"version.dll", "os error: GetProcAddress MFStartup: ", "(0x8007007F)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.dll));
    const auto mf = load_mf_platform(c.dll);
    if (c.error_start == nullptr) {
      ASSERT_TRUE(mf) << mf.error().text();
      // Every pointer in the table must be filled, not just the first one.
      for (const void* entry : {reinterpret_cast<const void*>(mf->MFStartup),
                                reinterpret_cast<const void*>(mf->MFShutdown),
                                reinterpret_cast<const void*>(mf->MFTEnumEx),
                                reinterpret_cast<const void*>(mf->MFCreateMediaType),
                                reinterpret_cast<const void*>(mf->MFCreateMemoryBuffer),
                                reinterpret_cast<const void*>(mf->MFCreateSample)}) {
        EXPECT_NE(entry, nullptr);
      }
      continue;
    }
    ASSERT_FALSE(mf);
    const std::string text = mf.error().text();
    EXPECT_TRUE(text.starts_with(c.error_start)) << text;
    EXPECT_TRUE(text.ends_with(c.error_end)) << text;
  }
}

TEST(MfPlatform, WithoutMediaFoundationTheChoiceFallsBackToOpenH264) {
  const auto absent = load_mf_platform(kAbsentDll);
  ASSERT_FALSE(absent);
  // The factory hands the failed load straight to the encoder constructor, standing in for a
  // system without mfplat.dll.
  const HardwareFactory hardware = [&](std::uint32_t width, std::uint32_t height, float fps,
                                       std::uint32_t kbps) {
    return mf_encoder_from_platform(absent, width, height, fps, kbps);
  };
  {
    LogCapture logs;
    // With the Auto preference the software encoder is chosen, and the warning carries the load
    // error's text.
    auto chosen = choose_video_encoder(EncoderPreference::Auto, 1280, 720, 30.0f, 4000, hardware);
    ASSERT_TRUE(chosen) << chosen.error().text();
    EXPECT_EQ(chosen->label, kSoftwareEncoderLabel);
    EXPECT_TRUE(logs.contains(
        "WARN crv_encode: hardware encoder unavailable; falling back to OpenH264 error=\"" +
        absent.error().text() + "\""))
        << logs.lines();
  }
  // When hardware is required there is no fallback, and the load error is returned unchanged.
  auto required =
      choose_video_encoder(EncoderPreference::Hardware, 1280, 720, 30.0f, 4000, hardware);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().text(), absent.error().text());
}

}  // namespace
}  // namespace crv::encode
