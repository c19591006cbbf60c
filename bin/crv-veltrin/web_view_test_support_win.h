// For the Windows tests of the web view's start: a runtime registered for the current user the
// way the runtime's updater registers it (pointing at the fake client library of
// test_runtime/), and a watcher that reads and dismisses the message boxes that a process shows,
// so that no person has to.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crv-veltrin/web_view_runtime_win.h"

namespace crv::veltrin::testing {

// A path of the build (a Linux path) as Wine's programs see it: on drive Z:.
inline std::filesystem::path build_path(const char* unix_path) {
  std::wstring path = L"Z:";
  for (const char* c = unix_path; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
  return path;
}

// A file of the page as the web build wrote it into its output folder; `path` below the page's
// root ("/index.html"). Empty when it cannot be read.
inline std::string built_web_file(std::string_view path) {
  std::ifstream in(build_path(CRV_WEB_DIST) / std::string(path.substr(1)), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets an environment variable of this process (inherited by the processes it starts) and puts
// the old value back when it ends.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[4096];
    const DWORD n = GetEnvironmentVariableW(name, old, 4096);
    if (n > 0 && n < 4096) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Wine opens addresses through its winebrowser program, which hands them to the first browser
// of its list that starts: while this lives, that list holds only `true`, so no browser opens for
// this process or those it starts. The list as it was comes back afterwards.
class NoBrowser {
 public:
  NoBrowser() {
    DWORD size = sizeof(old_);
    had_ = RegGetValueW(HKEY_CURRENT_USER, kKey, L"Browsers", RRF_RT_REG_SZ, nullptr, old_,
                        &size) == ERROR_SUCCESS;
    set(L"true");
  }
  ~NoBrowser() {
    if (had_) {
      set(old_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"Browsers");
    }
  }
  NoBrowser(const NoBrowser&) = delete;
  NoBrowser& operator=(const NoBrowser&) = delete;

 private:
  static constexpr wchar_t kKey[] = L"Software\\Wine\\WineBrowser";
  static void set(const wchar_t* value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Browsers", REG_SZ, value,
                    static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  }
  wchar_t old_[1024] = {};
  bool had_ = false;
};

inline void remove_user_runtime() { RegDeleteTreeW(HKEY_CURRENT_USER, webview::kUserRuntimeKey); }

// The fake client library copied into <temp>\<name>\<version>\EBWebView\x64 and registered as
// the user's runtime ("pv" and "location"); both are gone again when it ends.
class UserRuntime {
 public:
  explicit UserRuntime(const std::wstring& version = L"120.0.2210.91", bool copy_library = true) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // A folder of its own each time: a library that an earlier one loaded stays in this process,
    // and its folder with it.
    static std::atomic<int> count{0};
    root_ = std::filesystem::path(temp) /
            (L"crv-web-view-runtime-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(++count));
    library_ = root_ / version / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    if (copy_library) {
      std::filesystem::create_directories(library_.parent_path());
      std::filesystem::copy_file(build_path(CRV_FAKE_WEB_VIEW_RUNTIME), library_);
    }
    remove_user_runtime();
    set(L"pv", version);
    set(L"location", root_.wstring());
  }
  ~UserRuntime() {
    remove_user_runtime();
    std::error_code ignored;  // a library still loaded stays behind in the temporary folder
    std::filesystem::remove_all(root_, ignored);
  }
  UserRuntime(const UserRuntime&) = delete;
  UserRuntime& operator=(const UserRuntime&) = delete;

  void set(const wchar_t* name, const std::wstring& value) {
    RegSetKeyValueW(HKEY_CURRENT_USER, webview::kUserRuntimeKey, name, REG_SZ, value.c_str(),
                    static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  const std::filesystem::path& library() const { return library_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path library_;
};

// Watches for message boxes of one process, records caption and text, and presses OK.
class MessageBoxWatcher {
 public:
  struct Box {
    std::wstring caption;
    std::wstring text;
  };

  explicit MessageBoxWatcher(DWORD pid = GetCurrentProcessId()) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!stop_) {
        EnumWindows(&MessageBoxWatcher::visit, reinterpret_cast<LPARAM>(this));
        Sleep(20);
      }
    });
  }
  ~MessageBoxWatcher() {
    stop_ = true;
    thread_.join();
  }
  MessageBoxWatcher(const MessageBoxWatcher&) = delete;
  MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;

  void set_pid(DWORD pid) { pid_ = pid; }
  std::vector<Box> boxes() {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  static BOOL CALLBACK visit(HWND hwnd, LPARAM self_param) {
    auto* self = reinterpret_cast<MessageBoxWatcher*>(self_param);
    wchar_t class_name[16] = {};
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != self->pid_ || !IsWindowVisible(hwnd) || !GetClassNameW(hwnd, class_name, 16) ||
        std::wstring(class_name) != L"#32770") {
      return TRUE;
    }
    Box box;
    wchar_t text[1024] = {};
    GetWindowTextW(hwnd, text, 1024);
    box.caption = text;
    // The message is the box's longest static text.
    EnumChildWindows(
        hwnd,
        [](HWND child, LPARAM out) -> BOOL {
          wchar_t name[16] = {};
          wchar_t value[1024] = {};
          GetClassNameW(child, name, 16);
          if (_wcsicmp(name, L"Static") == 0 && GetWindowTextW(child, value, 1024) > 0) {
            auto* best = reinterpret_cast<std::wstring*>(out);
            if (wcslen(value) > best->size()) *best = value;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&box.text));
    {
      std::lock_guard lock(self->mutex_);
      // Recorded once: the next round may find it again while it closes.
      if (!self->seen_.insert(hwnd).second) return TRUE;
      self->boxes_.push_back(std::move(box));
    }
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return TRUE;
  }

  std::atomic<DWORD> pid_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Box> boxes_;
  std::set<HWND> seen_;
  std::thread thread_;
};

}  // namespace crv::veltrin::testing
