// The queue into the input worker. The session's tasks send (never waiting, from any thread);
// crv-input receives (blocking). The viewer decides how fast events come, so the queue is
// bounded: a run of pointer moves keeps only its newest position, and beyond the capacity the
// viewer's excess is dropped, except a key-up or button-up, which is never lost (a repeat of
// one that is already queued past the capacity adds nothing and is merged into it). The agent's
// own events (a monitor change, the release of all the viewer holds) are always taken; a release
// of all right after another adds nothing. The worst case past the capacity is one release per
// distinct key and button, each followed by at most one release of all, and the monitor changes.
//
// The owner can also wake the worker to look at its permission again, and end it at once: the
// queued events are discarded instead of injected.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "input/input_event.h"

namespace crv::input {

// Events queued before the viewer's excess is dropped. A text is at most 4,096 bytes, so the
// queue holds at most about 1 MiB of text.
inline constexpr std::size_t kInputQueueCapacity = 256;

namespace detail {
struct InputQueueState;
}

class InputReceiver;

class InputSender {
 public:
  InputSender() = default;  // no queue: sends are refused
  InputSender(const InputSender& other);
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender other) noexcept;
  ~InputSender();

  // Never waits. False when the event was not taken: the worker is gone or ending, or the queue
  // is full and the event is not a release.
  bool send(InputEvent event) const;
  // Wakes the worker to check its permission before the next event, also while it waits.
  void recheck() const;
  // Ends the worker without handling what is queued: queued events are discarded, later sends
  // refused; the worker releases what it holds and ends. For every holder of the queue.
  void shut() const;
  // Drops this handle; the queue closes when it was the last.
  void close();

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue(std::size_t capacity);
  explicit InputSender(std::shared_ptr<detail::InputQueueState> state);

  std::shared_ptr<detail::InputQueueState> state_;
};

// What the worker takes out of the queue.
struct Recheck {};     // look at the permission now
struct QueueEnded {};  // every sender is gone and nothing is queued, or the queue was shut
using InputQueueItem = std::variant<InputEvent, Recheck, QueueEnded>;

class InputReceiver {
 public:
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&& other) noexcept;
  ~InputReceiver();

  // Blocks until there is something. A pending recheck comes before the queued events.
  InputQueueItem receive();
  // Without waiting: nullopt when there is nothing yet.
  std::optional<InputQueueItem> try_receive();
  // Discards every queued event of the viewer, and the releases of all it holds (the caller lets
  // go of it anyway); monitor changes stay, they are the agent's own.
  void discard_viewer_input();
  // How many events were dropped for want of room since the last call.
  std::size_t take_dropped();

 private:
  friend std::pair<InputSender, InputReceiver> make_input_queue(std::size_t capacity);
  explicit InputReceiver(std::shared_ptr<detail::InputQueueState> state);

  std::shared_ptr<detail::InputQueueState> state_;
};

std::pair<InputSender, InputReceiver> make_input_queue(std::size_t capacity = kInputQueueCapacity);

}  // namespace crv::input
