/*
 * Checks the Windows env_var against variables set through the wide API, with one ScopedVar per
 * case.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"

namespace crv {
namespace {

// Sets (or with nullptr removes) a variable of this process for one test case.
class ScopedVar {
 public:
  ScopedVar(const wchar_t* name, const wchar_t* value) : name_(name) {
    SetEnvironmentVariableW(name, value);
  }
  // Removes the variable on exit whatever it held before, so each case starts from unset.
  ~ScopedVar() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  const wchar_t* name_;
};

TEST(EnvWin, ValuesAsUtf8) {
  // 3000 characters exceed the 256-character first buffer in env_var, so the resize-and-retry path
  // runs.
  const std::wstring long_value(3000, L'x');
  // A lone high surrogate between two letters, which must read as unset.
  const wchar_t unpaired[] = {L'a', static_cast<wchar_t>(0xd800), L'b', 0};
  struct Case {
    const wchar_t* value;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {L"", std::string()},
      {L"  C:\\Users\\ren\u00e9 ", std::string("  C:\\Users\\ren\xc3\xa9 ")},
      {L"\U0001F600", std::string("\xf0\x9f\x98\x80")},
      {long_value.c_str(), std::string(3000, 'x')},
      {unpaired, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedVar var(L"CRV_ENV_TEST", c.value);
    EXPECT_EQ(env_var("CRV_ENV_TEST"), c.expected) << (c.value ? c.value : L"(unset)");
  }
}

TEST(EnvWin, NamesAreUtf8) {
  ScopedVar var(L"CRV_\u00c9T\u00c9", L"summer");
  // The name is passed as UTF-8 bytes, so it has to be widened before the lookup to match.
  EXPECT_EQ(env_var("CRV_\xc3\x89T\xc3\x89"), "summer");
}

}  // namespace
}  // namespace crv
