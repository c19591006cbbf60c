#include <windows.h>

#include "base/wide.h"
#include "capture/capture_error.h"
#include "capture/capture_error_win.h"
#include "capture/input_desktop.h"

namespace crv::capture {
namespace {

// The name of a desktop: up to the first NUL of a 128-unit buffer, all of it if there is none.
std::optional<std::string> desktop_name(HDESK desktop) {
  wchar_t buffer[128] = {};
  if (!GetUserObjectInformationW(desktop, UOI_NAME, buffer, sizeof buffer, nullptr)) {
    return std::nullopt;
  }
  std::size_t length = 0;
  while (length < std::size(buffer) && buffer[length] != L'\0') ++length;
  return narrow(std::wstring_view(buffer, length));
}

std::string error_message(std::string_view step, DWORD code) {
  const HRESULT hr = HRESULT_FROM_WIN32(code);
  return windows_error_message(step, windows_error_text(hr), hr);
}

// The desktop this thread last switched to. A desktop cannot be closed while a thread uses it,
// so at thread end the thread first goes back to the desktop it started on.
class DesktopSlot {
 public:
  DesktopSlot() = default;
  DesktopSlot(const DesktopSlot&) = delete;
  DesktopSlot& operator=(const DesktopSlot&) = delete;
  ~DesktopSlot() {
    if (held_ == nullptr) return;
    if (original_ != nullptr) SetThreadDesktop(original_);
    CloseDesktop(held_);
  }

  void replace(HDESK desktop, HDESK previous_thread_desktop) {
    if (original_ == nullptr) original_ = previous_thread_desktop;
    if (held_ != nullptr) CloseDesktop(held_);  // a failure leaves only a handle behind
    held_ = desktop;
  }

 private:
  HDESK held_ = nullptr;
  HDESK original_ = nullptr;  // the thread's own handle: never closed here
};

thread_local DesktopSlot desktop_slot;

}  // namespace

std::optional<std::string> current_desktop_name() {
  HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
  if (desktop == nullptr) return std::nullopt;
  return desktop_name(desktop);
}

std::expected<DesktopSwitch, std::string> switch_to_input_desktop() {
  HDESK input = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (input == nullptr) return std::unexpected(error_message("OpenInputDesktop", GetLastError()));
  const std::optional<std::string> name = desktop_name(input);
  const HDESK before = GetThreadDesktop(GetCurrentThreadId());
  if (name) {
    const std::optional<std::string> current = before ? desktop_name(before) : std::nullopt;
    if (current && *current == *name) {
      CloseDesktop(input);
      return DesktopSwitch{DesktopSwitch::Kind::NoSwitchNeeded, {}};
    }
  }
  if (!SetThreadDesktop(input)) {
    const DWORD code = GetLastError();
    std::string error = error_message("SetThreadDesktop(" + name.value_or("") + ")", code);
    CloseDesktop(input);
    return std::unexpected(std::move(error));
  }
  desktop_slot.replace(input, before);
  return DesktopSwitch{DesktopSwitch::Kind::Switched, name.value_or("")};
}

}  // namespace crv::capture
