#include <gtest/gtest.h>

#include "base/sddl.h"

namespace crv {
namespace {

TEST(SddlStandIn, MapsUsersReadToGroupAndOtherBits) {
  const struct {
    const char* sddl;
    unsigned mode;
  } cases[] = {
      {kMachineDataFolderSddl, 0700},
      {kPublicFolderSddl, 0755},
      {kMachinePipeSddl, 0755},
      {kControlPipeSddl, 0700},
      {"D:P(A;;FW;;;BU)", 0700},              // write only is not read
      {"D:P(D;;GR;;;WD)(A;;GR;;;WD)", 0700},  // denied wins
      {"D:P(A;;0x80000000;;;AU)", 0755},
      {"D:P(A;;FR;;;S-1-5-32-545)", 0755},
      {"D:P(A;;FR;;;S-1-5-32-544)", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    const auto sd = security_attributes_from_sddl(c.sddl);
    ASSERT_TRUE(sd.has_value()) << sd.error().chain();
    EXPECT_EQ(sd->posix_mode(), c.mode);
  }
}

}  // namespace
}  // namespace crv
