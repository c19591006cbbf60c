/*
 * Checks the Windows error helpers against real system codes. os_error must put the step, the
 * system message and the code in its text, and setup_error must make only E_NOTIMPL Unsupported.
 */
#include "capture/capture_error_win.h"

#include <dxgi.h>
#include <gtest/gtest.h>

namespace crv::capture {
namespace {

TEST(OsError, StepSystemMessageAndCode) {
  // A Win32 code travels as its HRESULT and still finds its message.
  const std::string denied = os_error("OpenInputDesktop", HRESULT_FROM_WIN32(5)).text();
  EXPECT_TRUE(denied.starts_with("os error: OpenInputDesktop: ")) << denied;
  EXPECT_TRUE(denied.ends_with(" (0x80070005)")) << denied;
  // The text must be longer than the step and code alone, so a non-empty system message was found.
  EXPECT_GT(denied.size(), std::string("os error: OpenInputDesktop:  (0x80070005)").size());
  EXPECT_EQ(denied.find('\n'), std::string::npos);

  const std::string lost = os_error("AcquireNextFrame", DXGI_ERROR_ACCESS_LOST).text();
  EXPECT_TRUE(lost.starts_with("os error: AcquireNextFrame: ")) << lost;
  // Either form passes, since the system may have no message for this DXGI code and then only the
  // bare code follows the step.
  EXPECT_TRUE(lost.ends_with("0x887A0026") || lost.ends_with("(0x887A0026)")) << lost;
}

TEST(SetupError, OnlyACallTheSystemLacksIsUnsupported) {
  const struct {
    HRESULT hr;
    CaptureError expected;
  } cases[] = {
      {E_NOTIMPL, CaptureError::unsupported("DuplicateOutput: not implemented")},
      {DXGI_ERROR_UNSUPPORTED, os_error("DuplicateOutput", DXGI_ERROR_UNSUPPORTED)},
      {E_ACCESSDENIED, os_error("DuplicateOutput", E_ACCESSDENIED)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_error("DuplicateOutput", c.hr), c.expected) << c.expected.text();
  }
}

}  // namespace
}  // namespace crv::capture
