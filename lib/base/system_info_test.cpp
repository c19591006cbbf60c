#include "base/system_info.h"

#include <gtest/gtest.h>

#include "base/registry.h"

namespace crv {
namespace {

TEST(OsVersion, FormatsTheThreeValues) {
  const struct {
    const char* product;
    const char* display;
    const char* build;
    const char* text;
  } cases[] = {
      {"Windows 10 Pro", "23H2", "22000", "Windows 11 Pro 23H2 (22000)"},
      {"Windows 10 Pro", "22H2", "21999", "Windows 10 Pro 22H2 (21999)"},
      {"Windows 10 Pro", "23H2", "+22631", "Windows 11 Pro 23H2 (+22631)"},
      {"Windows 10 Pro", "23H2", "22631a", "Windows 10 Pro 23H2 (22631a)"},
      {"Windows 10 Pro", "23H2", "", "Windows 10 Pro 23H2 ()"},
      {"Windows 10 Pro", "", "19045", "Windows 10 Pro (19045)"},
      {"Windows 10 Windows 10", "", "99999999999", "Windows 10 Windows 10 (99999999999)"},
      {"Windows 10 Windows 10", "", "4294967295", "Windows 11 Windows 11 (4294967295)"},
      {"Windows Server 2022", "21H2", "20348", "Windows Server 2022 21H2 (20348)"},
      {"A   B", "", "", "A  B ()"},  // one pass, no overlap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_os_version(c.product, c.display, c.build), c.text);
  }
}

TEST(OsVersion, ReadsThisMachine) {
  const auto text = os_version_string();
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_TRUE(text->ends_with(")")) << *text;
  EXPECT_EQ(text->find("  "), std::string::npos) << *text;
}

TEST(MachineFingerprint, IsStableAndTiedToTheMachineGuid) {
  // Servers know machines by this value: it must never change for the same GUID.
  EXPECT_EQ(machine_fingerprint_of("4c4c4544-0042-3510-8052-b4c04f4b4e32"),
            "fabfb122952adb6aa6d0f1ae5563ac42cb86871394f17df0d51f4f554cb77e55");
  const auto fingerprint = machine_fingerprint();
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error().chain();
  const auto guid = read_registry_string("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  ASSERT_TRUE(guid.has_value());
  EXPECT_EQ(*fingerprint, machine_fingerprint_of(*guid));
  EXPECT_EQ(fingerprint->size(), 64u);
  EXPECT_EQ(fingerprint->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace crv
