// The Win32 clipboard as CF_UNICODETEXT.
#include <windows.h>

#include <chrono>
#include <thread>

#include "base/wide.h"
#include "clipboard/clipboard_backend.h"

namespace crv::clipboard {
namespace {

// Another program may have the clipboard open for a moment: try for about 25 ms.
constexpr int kOpenAttempts = 6;
constexpr std::chrono::milliseconds kOpenRetryDelay{5};

bool open_clipboard() {
  for (int attempt = 1;; ++attempt) {
    if (OpenClipboard(nullptr)) return true;
    if (attempt == kOpenAttempts) return false;
    std::this_thread::sleep_for(kOpenRetryDelay);
  }
}

// Closes as an anonymous caller, so that the clipboard's change notifications do not carry this
// process's token to other programs.
void close_clipboard() {
  const bool impersonating = ImpersonateAnonymousToken(GetCurrentThread()) != FALSE;
  CloseClipboard();
  if (impersonating) RevertToSelf();
}

class Win32Clipboard final : public ClipboardBackend {
 public:
  std::uint32_t sequence_number() override { return GetClipboardSequenceNumber(); }

  Result<std::string> read_text() override {
    if (!open_clipboard()) return fail(std::string(kClipboardHeld));
    auto text = read_open();
    close_clipboard();
    return text;
  }

  Result<void> set_text(std::string_view text) override {
    if (!open_clipboard()) return fail(std::string(kClipboardHeld));
    const bool placed = place_open(text);
    close_clipboard();
    if (!placed) return fail(std::string(kClipboardSetFailed));
    return {};
  }

 private:
  static Result<std::string> read_open() {
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return fail("the clipboard holds no text");
    const auto* units = static_cast<const wchar_t*>(GlobalLock(data));
    if (units == nullptr) return fail("the clipboard holds no text");
    std::wstring_view view(units, GlobalSize(data) / sizeof(wchar_t));
    // A NUL unit is the NUL byte of the UTF-8 form; what follows it is not text.
    if (const auto nul = view.find(L'\0'); nul != std::wstring_view::npos) {
      view = view.substr(0, nul);
    }
    auto text = narrow_strict(view);
    GlobalUnlock(data);
    if (!text) return fail("the clipboard's text is not valid UTF-16");
    return std::move(*text);
  }

  static bool place_open(std::string_view text) {
    int units = 0;
    if (!text.empty()) {
      units =
          MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
      if (units == 0) return false;
    }
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 2 * static_cast<SIZE_T>(units) + 2);
    if (block == nullptr) return false;
    auto* out = static_cast<wchar_t*>(GlobalLock(block));
    if (out == nullptr) {
      GlobalFree(block);
      return false;
    }
    if (units > 0) {
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out, units);
    }
    out[units] = L'\0';
    GlobalUnlock(block);
    EmptyClipboard();
    if (SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
      GlobalFree(block);
      return false;
    }
    return true;  // the system owns the block now
  }
};

}  // namespace

std::unique_ptr<ClipboardBackend> create_system_clipboard() {
  return std::make_unique<Win32Clipboard>();
}

}  // namespace crv::clipboard
