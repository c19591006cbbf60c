/*
 * Tests the Windows folder-security helpers against the descriptors they leave on disk. A fixture
 * makes a fresh folder under the temp directory for each test. create_folder_with_sddl and
 * restrict_folder_to_sddl act on paths inside it, and read_dacl reads the result back as a
 * protected flag and a list of allow ACEs that are compared with kMachineAces. Under Wine, where
 * file DACLs do not persist, those checks are skipped rather than failed. A separate test calls
 * dacl_grants_nothing_beyond directly, with descriptors parsed from SDDL strings and a hand-built
 * null DACL.
 */
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/data_folder.h"
#include "base/sddl.h"
#include "base/strings.h"
#include "base/wide.h"

namespace crv {

// A null value removes the variable instead of setting it to the empty string.
void set_env_for_test(const char* name, const char* value) {
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(value).c_str() : nullptr);
}

// The comparison behind restrict_folder_to_sddl (data_folder_win.cpp).
bool dacl_grants_nothing_beyond(PSECURITY_DESCRIPTOR current, PSECURITY_DESCRIPTOR wanted);

namespace {

// One allow ACE as read back: its SID in string form, its access mask and its inheritance flags.
// The defaulted == lets whole lists be compared with EXPECT_EQ.
struct Ace {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
  bool operator==(const Ace&) const = default;
  // Lets gtest print an Ace in failure messages. The mask and flags are shown in hex, and the
  // flags are widened to int so the BYTE is not printed as a character.
  friend void PrintTo(const Ace& a, std::ostream* os) {
    *os << a.sid << " mask 0x" << std::hex << a.mask << " flags 0x" << int{a.flags} << std::dec;
  }
};

// Detects Wine by the wine_get_version export of ntdll. The tests use this only to decide whether
// to skip, never to change what they expect.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
// Wine 8 keeps no DACL on files: it derives one from the Unix permissions (SYSTEM, the owner,
// Everyone), so a DACL set through any call reads back differently.
constexpr const char* kWineDaclGap =
    "Wine keeps no file DACL; it reads back one derived from the Unix permissions";

struct Dacl {
  bool is_protected = false;
  std::vector<Ace> aces;  // allow ACEs; any other kind is recorded with the sid "other"
};

// Only the DACL is requested. A failed call is recorded as a test failure, and if no descriptor
// comes back the result is an unprotected, empty Dacl.
Dacl read_dacl(const std::filesystem::path& path) {
  Dacl out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  if (sd == nullptr) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  // A null DACL pointer (no DACL at all) leaves the list empty.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    GetAce(dacl, i, &raw);
    // Only the header is read before the type check, and the header has the same layout in every
    // ACE type.
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // Stored with a zero mask and zero flags, so any deny or other non-allow ACE makes a
      // comparison with an allow-only list fail instead of being dropped.
      out.aces.push_back({"other", 0, 0});
      continue;
    }
    LPWSTR text = nullptr;
    // SidStart is the first DWORD of the SID stored inside the ACE, so its address is the SID
    // itself.
    ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &text);
    out.aces.push_back({narrow(text ? text : L"?"), ace->Mask, ace->Header.AceFlags});
    LocalFree(text);
  }
  // The DACL pointer points into this descriptor, so freeing the descriptor releases both.
  LocalFree(sd);
  return out;
}

constexpr BYTE kOici = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// The ACEs that kMachineDataFolderSddl is expected to read back as: full file access for the SIDs
// of the SDDL aliases SY and BA, in that order, inherited by both files and subfolders.
const std::vector<Ace> kMachineAces = {{"S-1-5-18", FILE_ALL_ACCESS, kOici},
                                       {"S-1-5-32-544", FILE_ALL_ACCESS, kOici}};

class FolderDacl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps separate runs and parallel tests from sharing a folder.
    root_ = std::filesystem::temp_directory_path() /
            ("crv-dacl-" + to_hex(crypto::as_bytes(crypto::random_array<6>())));
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

TEST_F(FolderDacl, CreatedFolderHasExactlyTheSddlsProtectedDacl) {
  const auto folder = root_ / "Corvane";
  const auto made = create_folder_with_sddl(folder, kMachineDataFolderSddl);
  ASSERT_TRUE(made.has_value()) << made.error().chain();
  const Dacl dacl = read_dacl(folder);
  // Skips only when the readback is unprotected, so a Wine that does keep the DACL still runs the
  // checks.
  if (under_wine() && !dacl.is_protected) GTEST_SKIP() << kWineDaclGap;
  EXPECT_TRUE(dacl.is_protected);
  EXPECT_EQ(dacl.aces, kMachineAces);
}

TEST_F(FolderDacl, OverPermissiveFoldersAreCorrected) {
  // Default security (inherited from the temp folder), and a protected DACL that also lets
  // users read.
  const auto inherited = root_ / "inherited";
  // Null security attributes give the folder the default descriptor, inherited from its parent.
  ASSERT_TRUE(CreateDirectoryW(inherited.wstring().c_str(), nullptr));
  const auto public_folder = root_ / "public";
  ASSERT_TRUE(create_folder_with_sddl(public_folder, kPublicFolderSddl).has_value());

  // Each folder starts with rights beyond the wanted SDDL, so restrict_folder_to_sddl has to
  // replace its DACL. A Wine skip inside this loop ends the whole test.
  for (const auto& folder : {inherited, public_folder}) {
    SCOPED_TRACE(folder.string());
    const auto fixed = restrict_folder_to_sddl(folder, kMachineDataFolderSddl);
    ASSERT_TRUE(fixed.has_value()) << fixed.error().chain();
    const Dacl dacl = read_dacl(folder);
    if (under_wine() && !dacl.is_protected) GTEST_SKIP() << kWineDaclGap;
    EXPECT_TRUE(dacl.is_protected);
    EXPECT_EQ(dacl.aces, kMachineAces);
  }
}

TEST(DaclComparison, OnlyAProtectedDaclWithinTheWantedOnePasses) {
  // Parsed once; every case below is compared against this descriptor.
  auto wanted = security_attributes_from_sddl(kMachineDataFolderSddl);
  ASSERT_TRUE(wanted.has_value());
  const struct {
    const char* current;
    bool within;
  } cases[] = {
      {kMachineDataFolderSddl, true},
      {"D:P(A;OICI;GA;;;SY)(A;OICI;0x1F01FF;;;BA)", true},  // the same rights written otherwise
      {"D:P(A;OICI;FA;;;SY)", true},                        // less
      {"D:P(A;;FR;;;SY)(A;OICI;FA;;;BA)", true},            // less, and not inherited
      {"D:P(D;;FA;;;WD)(A;OICI;FA;;;SY)", true},            // a deny takes away
      {"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false},        // not protected
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", false},
      {"D:P(A;OICI;FA;;;SY)(A;OICIIO;GA;;;CO)", false},  // creator owner on children
      {"D:P(A;;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;FA;;;SY)", true},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-32-545)", false},
      {"D:P", true},  // an empty DACL grants nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    auto current = security_attributes_from_sddl(c.current);
    ASSERT_TRUE(current.has_value()) << current.error().chain();
    // Going by the cases above, a case passes only when its DACL is protected and grants no SID a
    // right or an inheritance that the wanted DACL does not.
    EXPECT_EQ(dacl_grants_nothing_beyond(current->descriptor(), wanted->descriptor()), c.within);
  }
  // No DACL at all grants everyone everything.
  SECURITY_DESCRIPTOR null_dacl;
  ASSERT_TRUE(InitializeSecurityDescriptor(&null_dacl, SECURITY_DESCRIPTOR_REVISION));
  // A DACL that is present but null, unlike an empty one, grants everyone full access.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&null_dacl, TRUE, nullptr, FALSE));
  // Marked protected so that the only thing that can make the comparison fail is the missing DACL.
  ASSERT_TRUE(SetSecurityDescriptorControl(&null_dacl, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
  EXPECT_FALSE(dacl_grants_nothing_beyond(&null_dacl, wanted->descriptor()));
}

TEST_F(FolderDacl, MissingParentFailsWithThePlainOsError) {
  // The missing parent folder is not created along the way.
  const auto made = create_folder_with_sddl(root_ / "missing" / "Corvane", kMachineDataFolderSddl);
  ASSERT_FALSE(made.has_value());
  // The message is the failing call alone, with no context text wrapped around it.
  EXPECT_EQ(made.error().message(), "CreateDirectoryW");
  EXPECT_EQ(made.error().os_code(), static_cast<HRESULT>(0x80070003));  // path not found
}

}  // namespace
}  // namespace crv
