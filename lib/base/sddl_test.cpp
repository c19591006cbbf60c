#include "base/sddl.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

// The same table runs against the system's parser on Windows and the stand-in on Linux, so the
// two accept and refuse alike.
TEST(Sddl, AcceptsTheDescriptorsInUseAndValidVariants) {
  for (const char* sddl : {kMachineDataFolderSddl, kPublicFolderSddl, kMachinePipeSddl,
                           kControlPipeSddl, "D:", "D:PAI(D;OICI;0x1F01FF;;;WD)(A;;FA;;;SY)",
                           "D:(A;CIIO;GA;;;CO)(A;;0x120089;;;S-1-5-32-545)"}) {
    SCOPED_TRACE(sddl);
    EXPECT_TRUE(security_attributes_from_sddl(sddl).has_value());
  }
}

TEST(Sddl, RefusesMalformedText) {
  for (const char* sddl : {
           "D:P(A;;GQ;;;SY)",                // misspelt right
           "D:P(A;;GA;;;SY)(A;;GRGW;;;XX)",  // unknown SID
           "D:P(A;;GA;;SY)",                 // a field missing
           "D:P(A;;GA;;;SY",                 // unclosed
           "D:P(Q;;GA;;;SY)",                // unknown ACE type
           "D:P(A;XY;GA;;;SY)",              // unknown ACE flag
           "D:P(A;;0xZZ;;;SY)",              // bad hex mask
           "X:P(A;;GA;;;SY)",                // unknown component
       }) {
    SCOPED_TRACE(sddl);
    const auto sd = security_attributes_from_sddl(sddl);
    ASSERT_FALSE(sd.has_value());
    EXPECT_EQ(sd.error().message(), "parsing a security descriptor");
    EXPECT_NE(sd.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace crv
