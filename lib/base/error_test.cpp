/*
 * Checks the chain order, the hexadecimal display of a negative code, payload lookup through a
 * context layer, and that with_context leaves a success untouched.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

TEST(Error, ChainPrintsOutermostFirst) {
  const Error inner = Error::os("Access is denied.", -2147024891);
  const Error outer = inner.context("creating C:\\ProgramData\\Corvane");
  EXPECT_EQ(outer.text(), "creating C:\\ProgramData\\Corvane");
  EXPECT_EQ(outer.chain(),
            "creating C:\\ProgramData\\Corvane: Access is denied.\nos error: 0x80070005");
  // root reaches the os error beneath the context, because the context itself carries no code.
  EXPECT_EQ(outer.root().os_code(), -2147024891);
  EXPECT_EQ(Error::os("No such file or directory", 2).text(),
            "No such file or directory\nos error: 2");
}

TEST(Error, PayloadIsFoundThroughContext) {
  enum class CaptureError { AccessLost, Other };
  const Error e =
      Error::with_payload("capture access lost", CaptureError::AccessLost).context("capturing");
  ASSERT_NE(e.find<CaptureError>(), nullptr);
  EXPECT_EQ(*e.find<CaptureError>(), CaptureError::AccessLost);
  // A type that no error in the chain carries gives null.
  EXPECT_EQ(e.find<int>(), nullptr);
}

TEST(Error, WithContextLeavesSuccessAlone) {
  EXPECT_EQ(*with_context(Result<int>(3), "ignored"), 3);
  const auto r = with_context(Result<int>(fail("inner")), "outer");
  EXPECT_EQ(r.error().chain(), "outer: inner");
}

}  // namespace
}  // namespace crv
