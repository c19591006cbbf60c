// Keeps a session's text clipboard in step with the viewer's. The thread `crv-clipboard` owns all
// clipboard access of the session: it places the viewer's texts on the local clipboard and
// reports local changes of text, never echoing back a text it placed itself.
//
// start_clipboard_watcher() may be called anywhere, the runtime included; the watcher thread is
// the only user of its backend. Destroying the ClipboardWatcher closes its command sender and
// joins the thread, which ends once no other copy of that sender is left.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/async/queue.h"
#include "base/async/thread_queue.h"
#include "base/error.h"
#include "clipboard/clipboard_backend.h"

namespace crv::clipboard {

// Text from the viewer to place on the local clipboard (UTF-8).
struct ClipboardCommand {
  std::string text;
};

// The queue of the viewer's texts to the watcher. Only the newest text matters: one waiting to be
// placed (another program may hold the clipboard) is replaced by the next, so at most one waits.
std::pair<async::ThreadSender<ClipboardCommand>, async::ThreadReceiver<ClipboardCommand>>
make_clipboard_commands();

// How long the watcher waits for a command before it looks at the clipboard again.
inline constexpr std::chrono::milliseconds kPollInterval{250};

// What the watcher does on each of its wake-ups, without the waiting: tests drive it directly.
// Texts go to `local_text`; a method returning false means the thread must end because that
// queue is closed.
class WatcherState {
 public:
  WatcherState(ClipboardBackend& backend, async::Sender<std::string>& local_text)
      : backend_(backend), local_text_(local_text) {}

  // Takes in the text present at start without reporting it.
  void start();
  // The wait ended without a command.
  bool on_timeout();
  // The viewer's text up to its first NUL, as the clipboard reads it back: placed (failure
  // logged), remembered so that it is not reported back.
  bool on_command(std::string_view text);

  [[nodiscard]] std::optional<std::uint64_t> last_hash() const { return last_hash_; }
  [[nodiscard]] std::uint32_t last_sequence() const { return last_sequence_; }

 private:
  bool handle_change(std::uint32_t sequence);

  ClipboardBackend& backend_;
  async::Sender<std::string>& local_text_;
  std::uint32_t last_sequence_ = 0;
  std::optional<std::uint64_t> last_hash_;
};

// Body of `crv-clipboard`: runs until the command queue has no sender left or a text is to be
// reported while `local_text` is closed. Dropping `local_text` at the end closes that queue.
void run_clipboard_watcher(async::ThreadReceiver<ClipboardCommand> commands,
                           async::Sender<std::string> local_text, ClipboardBackend& backend);

class ClipboardWatcher {
 public:
  // The watcher thread of this command queue; start_clipboard_watcher() makes both.
  ClipboardWatcher(async::ThreadSender<ClipboardCommand> commands, std::thread thread)
      : commands_(std::move(commands)), thread_(std::move(thread)) {}
  ClipboardWatcher(ClipboardWatcher&&) noexcept = default;
  ClipboardWatcher& operator=(ClipboardWatcher&&) noexcept;
  ClipboardWatcher(const ClipboardWatcher&) = delete;
  ClipboardWatcher& operator=(const ClipboardWatcher&) = delete;
  ~ClipboardWatcher();

  // One command per text the viewer sends; copies may be handed out.
  [[nodiscard]] async::ThreadSender<ClipboardCommand>& commands() { return commands_; }

 private:
  void stop();

  async::ThreadSender<ClipboardCommand> commands_;
  std::thread thread_;
};

// Starts `crv-clipboard` on the desktop's clipboard (create_system_clipboard()) or on the given
// backend. Fails with the operating system's error when the thread cannot be created;
// `local_text` is then released.
Result<ClipboardWatcher> start_clipboard_watcher(async::Sender<std::string> local_text);
Result<ClipboardWatcher> start_clipboard_watcher(async::Sender<std::string> local_text,
                                                 std::shared_ptr<ClipboardBackend> backend);

}  // namespace crv::clipboard
