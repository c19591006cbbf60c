/*
 * Picks the POSIX clipboard: the X11 CLIPBOARD selection of the display named by DISPLAY when that
 * is set, non-empty and opens, else a private in-memory clipboard, with a warning when opening
 * failed.
 */
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "clipboard/clipboard_backend.h"
#include "clipboard/memory_clipboard.h"
#include "clipboard/x11_clipboard.h"

namespace crv::clipboard {

std::unique_ptr<ClipboardBackend> create_system_clipboard() {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    auto x11 = X11Clipboard::open(display);
    if (x11) return std::move(*x11);
    log::warn("crv_clipboard", "X11 clipboard unavailable; using a private one",
              {{"error", x11.error().text()}});
  }
  return std::make_unique<MemoryClipboard>();
}

}  // namespace crv::clipboard
