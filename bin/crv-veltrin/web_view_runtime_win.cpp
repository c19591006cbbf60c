#include "crv-veltrin/web_view_runtime_win.h"

#include <windows.h>
// After windows.h, which it needs.
#include <knownfolders.h>
#include <shlobj.h>

#include "base/process.h"
#include "base/win_error.h"

namespace crv::veltrin::webview {
namespace {

namespace fs = std::filesystem;

// The runtime kind that the client library's entry point takes for an installed runtime.
constexpr int kInstalledRuntimeKind = 0;

// The loader library beside the executable, or nullptr. Kept for the process's life.
HMODULE loader_beside_executable() {
  static const HMODULE loader = [] {
    const auto exe = current_executable_path();
    if (!exe) return HMODULE{};
    const auto path = exe->parent_path() / L"WebView2Loader.dll";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return HMODULE{};
    return LoadLibraryExW(path.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }();
  return loader;
}

template <typename Fn>
Fn entry_point(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool same_name(const fs::path& a, const fs::path& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// An absolute path on a drive ("C:\..."), without ".." steps: never relative to the current
// folder, never on a network share.
bool local_absolute(const fs::path& path) {
  const std::wstring root = path.root_name().native();
  if (root.size() != 2 || root[1] != L':' || !path.has_root_directory()) return false;
  for (const auto& part : path) {
    if (part == L"..") return false;
  }
  return true;
}

// Whether `path` is `folder` or lies below it, comparing names as the file system does.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder.lexically_normal()) {
    if (part.empty()) continue;  // the trailing separator of "C:\x\"
    if (p == path.end() || !same_name(*p, part)) return false;
    ++p;
  }
  return true;
}

std::wstring registry_text(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD size = 0;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  text.resize(text.find(L'\0'));
  return text;
}

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  fs::path folder;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &text))) folder = text;
  CoTaskMemFree(text);
  return folder;
}

bool file_exists(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

bool installed_runtime_version(std::wstring_view version) {
  int parts = 0;
  int digits = 0;
  bool nonzero = false;
  for (const wchar_t c : version) {
    if (c == L'.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= L'0' && c <= L'9') {
      if (++digits > 9) return false;
      nonzero = nonzero || c != L'0';
    } else {
      return false;
    }
  }
  return digits > 0 && parts == 3 && nonzero;
}

std::optional<fs::path> runtime_client_library(const RuntimeRegistration& registration,
                                               const RuntimeRoots& roots) {
  if (!installed_runtime_version(registration.version)) return std::nullopt;
  fs::path root = fs::path(registration.location).lexically_normal();
  bool allowed = local_absolute(root) && roots.allowed.empty();
  for (const auto& folder : roots.allowed) {
    // An unknown folder (empty) allows nothing.
    allowed = allowed || (!folder.empty() && local_absolute(root) && inside(root, folder));
  }
  if (!allowed) root = roots.fallback;
  if (!local_absolute(root)) return std::nullopt;
  return root / registration.version / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

std::optional<InstalledRuntime> find_installed_runtime() {
  // A machine-wide runtime lives below Program Files; the updater installs it in the 32-bit one.
  const fs::path program_files_x86 = known_folder(FOLDERID_ProgramFilesX86);
  const fs::path machine_allowed[] = {program_files_x86, known_folder(FOLDERID_ProgramFiles)};
  const fs::path local_app_data = known_folder(FOLDERID_LocalAppData);
  const auto application = fs::path(L"Microsoft") / L"EdgeWebView" / L"Application";
  struct Place {
    HKEY root;
    const wchar_t* key;
    RuntimeRoots roots;
  };
  const Place places[] = {
      {HKEY_LOCAL_MACHINE,
       kMachineRuntimeKey,
       {program_files_x86.empty() ? fs::path() : program_files_x86 / application, machine_allowed}},
      {HKEY_CURRENT_USER,
       kUserRuntimeKey,
       {local_app_data.empty() ? fs::path() : local_app_data / application, {}}},
  };
  for (const auto& place : places) {
    const RuntimeRegistration registration{registry_text(place.root, place.key, L"pv"),
                                           registry_text(place.root, place.key, L"location")};
    // A registered folder without the client library (moved, or half removed) does not yet mean
    // that the runtime is missing: its standard folder comes next.
    for (const auto& location : {registration.location, std::wstring()}) {
      const auto library = runtime_client_library({registration.version, location}, place.roots);
      if (library && file_exists(*library)) return InstalledRuntime{registration.version, *library};
    }
  }
  return std::nullopt;
}

bool web_view_runtime_present() {
  if (const HMODULE loader = loader_beside_executable()) {
    const auto version =
        entry_point<BrowserVersionFn>(loader, "GetAvailableCoreWebView2BrowserVersionString");
    if (version) {
      LPWSTR text = nullptr;
      const bool present = SUCCEEDED(version(nullptr, &text));
      if (text) CoTaskMemFree(text);
      return present;
    }
  }
  return find_installed_runtime().has_value();
}

EnvironmentStart start_environment(const std::wstring& user_data,
                                   EnvironmentCompletedHandler* handler) {
  const LPCWSTR folder = user_data.empty() ? nullptr : user_data.c_str();
  if (const HMODULE loader = loader_beside_executable()) {
    const auto create =
        entry_point<CreateEnvironmentFn>(loader, "CreateCoreWebView2EnvironmentWithOptions");
    if (create) {
      const HRESULT hr = create(nullptr, folder, nullptr, handler);
      // The loader's answer when no runtime is installed.
      return {hr, "starting the web view", hr == hresult_from_win32(ERROR_FILE_NOT_FOUND)};
    }
  }
  const auto runtime = find_installed_runtime();
  if (!runtime) {
    return {hresult_from_win32(ERROR_FILE_NOT_FOUND), "finding the web view runtime", true};
  }
  // What the client library loads in turn comes from its own folder or System32 only. It stays
  // loaded: the environment runs its code for the rest of the process.
  const HMODULE client =
      LoadLibraryExW(runtime->client_library.c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!client) {
    return {hresult_from_win32(GetLastError()), "loading the runtime's client library"};
  }
  const auto create =
      entry_point<ClientCreateEnvironmentFn>(client, "CreateWebViewEnvironmentWithOptionsInternal");
  if (!create) {
    return {hresult_from_win32(ERROR_PROC_NOT_FOUND), "finding the runtime's entry point"};
  }
  return {create(1, kInstalledRuntimeKind, folder, nullptr, handler), "starting the web view"};
}

}  // namespace crv::veltrin::webview
