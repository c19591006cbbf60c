#include <gtest/gtest.h>
#include <windows.h>

#include "base/sddl.h"

namespace crv {
namespace {

TEST(SddlWin, AttributesCarryTheProtectedDacl) {
  auto sd = security_attributes_from_sddl(kMachinePipeSddl);
  ASSERT_TRUE(sd.has_value()) << sd.error().chain();
  const auto* sa = static_cast<SECURITY_ATTRIBUTES*>(sd->security_attributes());
  EXPECT_EQ(sa->nLength, 24u);
  EXPECT_EQ(sa->bInheritHandle, FALSE);
  ASSERT_EQ(sa->lpSecurityDescriptor, sd->descriptor());
  ASSERT_TRUE(IsValidSecurityDescriptor(sa->lpSecurityDescriptor));

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  EXPECT_EQ(dacl->AceCount, 3);
}

}  // namespace
}  // namespace crv
