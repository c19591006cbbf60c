/*
 * Tests the runtime lookup: which version strings count as installed, and how a registration's
 * location is checked against the allowed roots or replaced by the fallback. Under Wine, it also
 * checks finding a runtime registered for the user, or below machine-wide Program Files, with the
 * fake client library copied in. The last two tests write registry values and folders, and put
 * them back or remove them.
 */
#include "crv-veltrin/web_view_runtime_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>
#include <vector>

#include "base/wide.h"
#include "crv-veltrin/web_view_test_support_win.h"

namespace crv::veltrin::webview {
namespace {

namespace fs = std::filesystem;

TEST(WebViewRuntimeWin, RegisteredVersions) {
  const struct {
    const wchar_t* version;
    bool installed;
  } cases[] = {
      {L"120.0.2210.91", true},    {L"0.0.0.1", true},
      {L"0.0.0.0", false},         {L"", false},
      {L"1.2.3", false},           {L"1.2.3.4.5", false},
      {L"1.2..4", false},          {L"1.2.3.4 ", false},
      {L"..\\..\\x.1.2.3", false}, {L"1.2.3.x", false},
      {L"1.2.3.", false},          {L"1234567890.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installed_runtime_version(c.version), c.installed) << narrow(c.version);
  }
}

// A machine-wide registration may point only below Program Files; a per-user one anywhere on a
// local drive. Whatever else it names falls back to the standard folder.
TEST(WebViewRuntimeWin, ClientLibraryPaths) {
  const fs::path program_files[] = {L"C:\\Program Files (x86)", L"C:\\Program Files"};
  // Machine roots allow both Program Files folders; the fallback is the 32-bit folder's standard
  // place.
  const RuntimeRoots machine{L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application",
                             program_files};
  const RuntimeRoots user{L"C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application", {}};
  // An empty fallback is not absolute, so a registration without an allowed location yields
  // nullopt.
  const RuntimeRoots unknown{L"", {}};
  const std::wstring tail = L"\\120.0.2210.91\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  // The "other case" location passes because names are compared ignoring case. "(x86)Evil" is a
  // different path part from "(x86)". The ".." path normalizes to C:\Users\x, which is outside.
  // "D:Runtime" has no root directory. The share's root name is longer than a drive's two
  // characters.
  const struct {
    const char* what;
    const RuntimeRoots* roots;
    const wchar_t* location;
    std::wstring expected;  // empty: none
  } cases[] = {
      {"machine, no location", &machine, L"", machine.fallback.wstring() + tail},
      {"machine, its location", &machine,
       L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application",
       machine.fallback.wstring() + tail},
      {"machine, other case", &machine, L"c:\\PROGRAM FILES\\WebView",
       L"c:\\PROGRAM FILES\\WebView" + tail},
      {"machine, outside Program Files", &machine, L"C:\\Users\\Public\\WebView",
       machine.fallback.wstring() + tail},
      {"machine, a sibling named alike", &machine, L"C:\\Program Files (x86)Evil",
       machine.fallback.wstring() + tail},
      {"machine, climbing out", &machine, L"C:\\Program Files\\..\\Users\\x",
       machine.fallback.wstring() + tail},
      {"user, its location", &user, L"D:\\Runtime", L"D:\\Runtime" + tail},
      {"user, relative", &user, L"Runtime", user.fallback.wstring() + tail},
      {"user, drive-relative", &user, L"D:Runtime", user.fallback.wstring() + tail},
      {"user, network share", &user, L"\\\\server\\share\\Runtime", user.fallback.wstring() + tail},
      {"unknown standard folder", &unknown, L"", L""},
  };
  for (const auto& c : cases) {
    const auto library = runtime_client_library({L"120.0.2210.91", c.location}, *c.roots);
    EXPECT_EQ(library ? library->wstring() : L"", c.expected) << c.what;
  }
  // An uninstalled version gives nullopt even with a valid location.
  EXPECT_EQ(runtime_client_library({L"0.0.0.0", L"D:\\Runtime"}, user), std::nullopt);
}

// Wine has no runtime of its own: only the user's registration below can be found.
TEST(WebViewRuntimeWin, FindsTheUsersRegisteredRuntime) {
  // Starts from no user registration, so an earlier test's leftovers cannot be found.
  testing::remove_user_runtime();
  EXPECT_EQ(find_installed_runtime(), std::nullopt);
  EXPECT_FALSE(web_view_runtime_present());
  {
    testing::UserRuntime runtime;
    const auto found = find_installed_runtime();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, L"120.0.2210.91");
    EXPECT_EQ(found->client_library, runtime.library());
    EXPECT_TRUE(web_view_runtime_present());
    // With this version, both the registered folder and the fallback are skipped, although the
    // file is still there.
    runtime.set(L"pv", L"0.0.0.0");  // what an uninstall leaves
    EXPECT_EQ(find_installed_runtime(), std::nullopt);
  }
  {
    // A registration whose library file is missing: neither the location nor the standard folder
    // holds it, so nothing is found.
    testing::UserRuntime registered_only(L"120.0.2210.91", false);
    EXPECT_EQ(find_installed_runtime(), std::nullopt);
  }
  EXPECT_FALSE(web_view_runtime_present());
}

// A machine-wide registration naming an allowed folder that holds no client library (a moved or
// half-removed install): the runtime in the standard folder is still found.
TEST(WebViewRuntimeWin, AnEmptyRegisteredFolderFallsBackToTheStandardOne) {
  testing::remove_user_runtime();
  wchar_t x86[MAX_PATH];
  ASSERT_GT(GetEnvironmentVariableW(L"ProgramFiles(x86)", x86, MAX_PATH), 0u);
  // Wine's prefix has the standard folder, empty: only the version's folder is ours.
  const fs::path standard =
      fs::path(x86) / L"Microsoft" / L"EdgeWebView" / L"Application" / L"120.0.2210.91";
  // A folder named by process id, below Program Files (x86) so it is allowed, but left without a
  // library.
  const fs::path empty =
      fs::path(x86) / (L"crv-empty-runtime-" + std::to_wstring(GetCurrentProcessId()));
  const fs::path library = standard / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  // The destructor also runs when an ASSERT below returns early, removing the machine key and both
  // folders.
  struct Cleanup {
    std::vector<fs::path> folders;
    ~Cleanup() {
      RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineRuntimeKey);
      std::error_code ignored;
      for (const auto& folder : folders) fs::remove_all(folder, ignored);
    }
  } cleanup{{standard, empty}};
  std::error_code ignored;  // what an earlier run may have left
  fs::remove_all(standard, ignored);
  fs::create_directories(library.parent_path());
  fs::create_directories(empty);
  fs::copy_file(testing::build_path(CRV_FAKE_WEB_VIEW_RUNTIME), library);
  for (const auto& [name, value] :
       {std::pair<const wchar_t*, std::wstring>{L"pv", L"120.0.2210.91"},
        {L"location", empty.wstring()}}) {
    // The size counts the terminating null.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kMachineRuntimeKey, name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // The first pass takes the registered empty folder and finds no file. The second pass, with no
  // location, falls back to the standard folder, where the library was copied.
  const auto found = find_installed_runtime();
  ASSERT_TRUE(found);
  // The files are compared rather than the spelling of their paths.
  EXPECT_TRUE(fs::equivalent(found->client_library, library)) << found->client_library.string();
}

}  // namespace
}  // namespace crv::veltrin::webview
