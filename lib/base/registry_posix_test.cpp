#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/registry.h"

namespace crv {
namespace {

TEST(RegistryStandIn, MachineGuidIsTheMachineId) {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!(in >> id)) GTEST_SKIP() << "no /etc/machine-id on this machine";
  auto guid = read_registry_string("software\\microsoft\\CRYPTOGRAPHY", "machineguid");
  ASSERT_TRUE(guid.has_value()) << guid.error().chain();
  std::erase(*guid, '-');
  EXPECT_EQ(*guid, id);
}

}  // namespace
}  // namespace crv
