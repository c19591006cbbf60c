/*
 * Keeps one clipboard text and a sequence number under one mutex. copy and copy_non_text act as
 * other programs and always move the number. set_text fails while held and, when delayed, leaves
 * the number for later calls of sequence_number() to move.
 */
#include "clipboard/memory_clipboard.h"

#include <utility>

namespace crv::clipboard {

std::uint32_t MemoryClipboard::sequence_number() {
  std::lock_guard lock(mutex_);
  // Only the call that brings a pending count to zero moves the number; with no change pending the
  // count stays at 0 and nothing moves.
  if (reads_until_bump_ > 0 && --reads_until_bump_ == 0) ++sequence_;
  return sequence_;
}

Result<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(mutex_);
  if (held_) return fail(std::string(kClipboardHeld));
  if (!text_) return fail("the clipboard holds no text");
  std::string text = *text_;
  // Keeps only what precedes a NUL, so a stored "v\0w" reads back as "v", as the Win32 reader
  // does.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

Result<void> MemoryClipboard::set_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (held_) return fail(std::string(kClipboardHeld));
  text_ = std::string(text);
  ++set_count_;
  if (delayed_) {
    reads_until_bump_ = 3;  // unchanged for the two reads right after, moved on the third
  } else {
    ++sequence_;
  }
  return {};
}

void MemoryClipboard::copy(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
  ++sequence_;
}

void MemoryClipboard::copy_non_text() {
  std::lock_guard lock(mutex_);
  text_.reset();
  ++sequence_;
}

void MemoryClipboard::hold(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
}

void MemoryClipboard::delay_sequence_after_set(bool delayed) {
  std::lock_guard lock(mutex_);
  delayed_ = delayed;
}

std::optional<std::string> MemoryClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

int MemoryClipboard::set_count() const {
  std::lock_guard lock(mutex_);
  return set_count_;
}

}  // namespace crv::clipboard
