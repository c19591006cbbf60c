// Stands in for the Win32 clipboard on Linux: the X11 CLIPBOARD selection of one display, so that
// texts travel between the watcher and the programs on that display. It owns the selection while
// it holds a placed text and serves it as UTF8_STRING (and TARGETS); it reads other owners' text
// as UTF8_STRING, without incremental transfers (texts of more than about 256 KiB fail to read).
// The sequence number counts ownership changes reported by XFixes, ours included.
//
// One connection per object; a private thread answers the display's events at once, so other
// programs can paste while the watcher sleeps. Methods may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "clipboard/clipboard_backend.h"

namespace crv::clipboard {

class X11Clipboard final : public ClipboardBackend {
 public:
  struct Impl;
  // Fails when the display cannot be opened or lacks the XFixes extension.
  static Result<std::unique_ptr<X11Clipboard>> open(const std::string& display);
  explicit X11Clipboard(std::unique_ptr<Impl> impl);
  ~X11Clipboard() override;

  std::uint32_t sequence_number() override;
  Result<std::string> read_text() override;
  Result<void> set_text(std::string_view text) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::clipboard
