// The desktop's text clipboard as the watcher sees it: a change counter, a text reader and a text
// writer. Implementations may be called from any one thread at a time; the watcher thread is the
// only caller in a session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::clipboard {

// Texts larger than this are neither reported nor placed.
inline constexpr std::size_t kMaxTextBytes = 65'536;

// Failures of placing a text.
inline constexpr std::string_view kClipboardHeld =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardSetFailed =
    "Unknown error while interacting with the clipboard: "
    "Could not place the specified text to the clipboard";

class ClipboardBackend {
 public:
  ClipboardBackend() = default;
  ClipboardBackend(const ClipboardBackend&) = delete;
  ClipboardBackend& operator=(const ClipboardBackend&) = delete;
  virtual ~ClipboardBackend() = default;

  // Moves whenever the clipboard's content changes, whoever changed it.
  virtual std::uint32_t sequence_number() = 0;
  // The Unicode text on the clipboard as UTF-8, cut at its first NUL. Fails when the clipboard
  // cannot be opened, holds no text or the text is not valid.
  virtual Result<std::string> read_text() = 0;
  // Places the text as the clipboard's only content; errors carry the texts above.
  virtual Result<void> set_text(std::string_view text) = 0;
};

// The desktop's clipboard: the Win32 clipboard on Windows; on Linux the X11 CLIPBOARD selection
// of $DISPLAY, or an in-memory clipboard when no display can be opened.
std::unique_ptr<ClipboardBackend> create_system_clipboard();

}  // namespace crv::clipboard
