#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/crypto.h"
#include "base/registry.h"
#include "base/strings.h"
#include "base/wide.h"

namespace crv {
namespace {

// A scratch key under HKLM with a few values, removed afterwards.
class ScratchKey : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = "SOFTWARE\\CorvaneTest-" + to_hex(crypto::as_bytes(crypto::random_array<6>()));
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, widen(path_).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, widen(path_).c_str());
  }
  void set_string(const wchar_t* name, const std::wstring& text) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  std::string path_;
  HKEY key_ = nullptr;
};

TEST_F(ScratchKey, ReadsUpTo255UnitsAndRefusesOtherTypes) {
  set_string(L"Fits", std::wstring(255, L'x'));
  set_string(L"TooLong", std::wstring(300, L'x'));
  set_string(L"Unicode", L"J\u00fcrgen \U0001F600");
  const DWORD number = 7;
  ASSERT_EQ(RegSetValueExW(key_, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof(number)),
            ERROR_SUCCESS);

  EXPECT_EQ(read_registry_string(path_, "Fits").value_or(""), std::string(255, 'x'));
  EXPECT_EQ(read_registry_string(path_, "Unicode").value_or(""), "J\xc3\xbcrgen \xf0\x9f\x98\x80");
  const auto too_long = read_registry_string(path_, "TooLong");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "reading registry value failed: WIN32_ERROR(234)");
  const auto number_read = read_registry_string(path_, "Number");
  ASSERT_FALSE(number_read.has_value());
  EXPECT_EQ(number_read.error().text(), "reading registry value failed: WIN32_ERROR(1630)");
}

}  // namespace
}  // namespace crv
