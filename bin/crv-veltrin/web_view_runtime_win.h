// The system web view's runtime without its loader library: the installed runtime is found from
// the registration its updater writes (machine-wide first, then per-user), its client library is
// loaded from the runtime's own folder, and the environment is created through that library's
// entry point. A loader library beside the executable is still preferred when one is there.
//
// Only absolute paths are loaded. A machine-wide runtime is taken only from below Program Files,
// which non-administrators cannot write; a per-user one from the user's own registration, which
// only that user (who runs this process anyway) can change. Neither is ever looked up on the
// search path or in the current folder.
//
// Main thread only (the thread that creates the window), as the runtime's objects require.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crv-veltrin/web_view_com_win.h"

namespace crv::veltrin::webview {

// The updater's client key of the runtime: machine-wide (32-bit view of 64-bit Windows) and
// per-user, both under the registry root they name.
inline constexpr wchar_t kMachineRuntimeKey[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr wchar_t kUserRuntimeKey[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// What one registration holds: its version ("pv") and install root ("location").
struct RuntimeRegistration {
  std::wstring version;
  std::wstring location;
};

// Where a registration may point: the root used when it names none (or one outside the allowed
// ones), and the folders its root must lie in (empty: any absolute local path).
struct RuntimeRoots {
  std::filesystem::path fallback;
  std::span<const std::filesystem::path> allowed;
};

// A version the runtime's updater writes: four numbers; "0.0.0.0" means uninstalled.
bool installed_runtime_version(std::wstring_view version);

// The client library that a registration names: below its root, the version's folder, then
// EBWebView, x64 and EmbeddedBrowserWebView.dll. nullopt when it names no installed runtime;
// whether the file exists is not looked at.
std::optional<std::filesystem::path> runtime_client_library(const RuntimeRegistration& registration,
                                                            const RuntimeRoots& roots);

struct InstalledRuntime {
  std::wstring version;
  std::filesystem::path client_library;
};

// The machine-wide runtime, else the user's; each registration's own folder first, then its
// standard folder. nullopt when no client library exists in any of them.
std::optional<InstalledRuntime> find_installed_runtime();

// The loader's version query: whether a runtime is here, answered by the loader beside the
// executable when there is one, else by find_installed_runtime().
bool web_view_runtime_present();

// How the start of creating the environment went. `handler` is called (now or later) only when
// `result` succeeded.
struct EnvironmentStart {
  HRESULT result = S_OK;
  const char* step = "";
  // The runtime is not installed: the person is told to install it.
  bool runtime_missing = false;
};

// Starts creating the environment with `user_data` as the browser's profile folder.
EnvironmentStart start_environment(const std::wstring& user_data,
                                   EnvironmentCompletedHandler* handler);

}  // namespace crv::veltrin::webview
