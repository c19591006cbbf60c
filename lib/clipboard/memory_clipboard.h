// An in-memory clipboard: what the watcher's tests run on, and the Linux clipboard when no X
// display is there. It stands in for the Win32 clipboard's behaviour (a sequence number that moves
// on every change, another program holding the clipboard open); it shares nothing with other
// programs. All methods are safe to call from any thread.
#pragma once

#include <mutex>
#include <optional>

#include "clipboard/clipboard_backend.h"

namespace crv::clipboard {

class MemoryClipboard final : public ClipboardBackend {
 public:
  std::uint32_t sequence_number() override;
  Result<std::string> read_text() override;
  Result<void> set_text(std::string_view text) override;

  // What other programs do: copy a text, or copy something that is not text.
  void copy(std::string text);
  void copy_non_text();
  // Another program keeps the clipboard open: reads and writes fail until released.
  void hold(bool held);
  // Like some systems, let the sequence number of a set_text() move only after two more reads.
  void delay_sequence_after_set(bool delayed);

  // The text now on the clipboard (nullopt when it holds no text) and how many texts were placed.
  std::optional<std::string> text() const;
  int set_count() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::uint32_t sequence_ = 1;
  bool held_ = false;
  bool delayed_ = false;
  int reads_until_bump_ = 0;  // > 0: a delayed change is pending
  int set_count_ = 0;
};

}  // namespace crv::clipboard
