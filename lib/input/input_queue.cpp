/*
 * A bounded queue of input events from any number of senders to one receiver, all sharing one
 * mutex-guarded state. Copies of InputSender count as senders. The receiver sees the end once the
 * queue is shut, or once every sender is gone and the queue is empty. Past the capacity, viewer
 * input is dropped and counted, except that a pointer move merges into a queued move and each
 * distinct release is still queued once; the agent's own events are always taken.
 */
#include "input/input_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>

namespace crv::input {
namespace detail {

struct InputQueueState {
  explicit InputQueueState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable changed;
  const std::size_t capacity;
  std::deque<InputEvent> items;
  // The releases queued past the capacity since the queue last took anything else: a repeat of
  // one of them changes nothing, as no press of the same key or button can be queued after it.
  std::set<std::uint32_t> releases_past_capacity;
  std::size_t dropped = 0;
  // Starts at 1 for the sender that make_input_queue returns; each copy adds one and each close
  // takes one away.
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool shut = false;
  // Set by recheck and reported by take ahead of any event; several rechecks before a take
  // collapse into one.
  bool recheck = false;
};

}  // namespace detail

namespace {

// The key or button a release lets go of, as one number; none for anything else.
std::optional<std::uint32_t> released(const InputEvent& event) {
  // Keys use bits 0 to 16 (scan code shifted left, extended in bit 0) and buttons set bit 17, so a
  // key and a button never share a number: scan code 0x2A gives 0x54, button 2 gives 0x20002.
  if (const auto* key = std::get_if<Key>(&event); key != nullptr && !key->down) {
    return (std::uint32_t{key->scancode} << 1) | (key->extended ? 1u : 0u);
  }
  if (const auto* b = std::get_if<PointerButton>(&event); b != nullptr && !b->down) {
    return (1u << 17) | b->button;
  }
  return std::nullopt;
}

}  // namespace

InputSender::InputSender(std::shared_ptr<detail::InputQueueState> state)
    : state_(std::move(state)) {}

InputSender::InputSender(const InputSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

// other is a by-value copy that already counted itself as a sender; close drops this object's old
// share, taking other's state carries that count over, and other's destructor then finds nothing
// to close.
InputSender& InputSender::operator=(InputSender other) noexcept {
  close();
  state_ = std::move(other.state_);
  return *this;
}

InputSender::~InputSender() { close(); }

bool InputSender::send(InputEvent event) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (!s.receiver_alive || s.shut) return false;
    auto& items = s.items;
    // A move that replaces a queued move does not grow the queue, so it is taken even at capacity.
    if (std::holds_alternative<PointerMove>(event) && !items.empty() &&
        std::holds_alternative<PointerMove>(items.back())) {
      // Nothing was injected between the two: only where the pointer ends up matters.
      items.back() = std::move(event);
      return true;
    }
    const std::optional<std::uint32_t> release = released(event);
    if (std::holds_alternative<ReleaseHeld>(event)) {
      // The agent's own: always taken, and one in a row is enough.
      if (!items.empty() && std::holds_alternative<ReleaseHeld>(items.back())) return true;
    } else if (std::holds_alternative<MonitorGeometry>(event)) {
      // The agent's own, and rare: always taken.
    } else if (items.size() < s.capacity) {
      // With room left, anything but a release may be a press that follows the earlier releases,
      // so a repeat of one of them would matter again.
      if (!release) s.releases_past_capacity.clear();
    } else if (!release) {
      ++s.dropped;
      return false;
    } else if (!s.releases_past_capacity.insert(*release).second) {
      return true;  // merged into the same release, already queued
    }
    items.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken receiver does not block on the mutex.
  state_->changed.notify_one();
  return true;
}

void InputSender::recheck() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->recheck = true;
  }
  state_->changed.notify_one();
}

void InputSender::shut() const {
  if (!state_) return;
  std::deque<InputEvent> discarded;  // destroyed after the lock
  {
    std::lock_guard lock(state_->mutex);
    // Once shut, take reports the end before anything else and every send is refused.
    state_->shut = true;
    discarded.swap(state_->items);
    state_->releases_past_capacity.clear();
  }
  state_->changed.notify_all();
}

void InputSender::close() {
  if (!state_) return;
  // Moving state_ out makes a second close, or the destructor after a close, do nothing.
  auto state = std::move(state_);
  bool last = false;
  {
    std::lock_guard lock(state->mutex);
    last = --state->senders == 0;
  }
  // Only the last sender wakes the receiver, which can then see the end once the queue is empty.
  if (last) state->changed.notify_all();
}

InputReceiver::InputReceiver(std::shared_ptr<detail::InputQueueState> state)
    : state_(std::move(state)) {}

InputReceiver& InputReceiver::operator=(InputReceiver&& other) noexcept {
  if (this != &other) {
    // doomed takes the old state and, when it is destroyed, marks that queue's receiver as gone.
    InputReceiver doomed(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

InputReceiver::~InputReceiver() {
  if (!state_) return;
  // Declared before the lock, so the events are destroyed after the mutex is released.
  std::deque<InputEvent> dropped;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  dropped.swap(state_->items);
}

namespace {

std::optional<InputQueueItem> take(detail::InputQueueState& s) {
  // Shut ends the queue even while a recheck is pending.
  if (s.shut) return QueueEnded{};
  if (s.recheck) {
    s.recheck = false;
    return Recheck{};
  }
  if (!s.items.empty()) {
    InputEvent event = std::move(s.items.front());
    s.items.pop_front();
    // An empty queue has no releases left past the capacity.
    if (s.items.empty()) s.releases_past_capacity.clear();
    return event;
  }
  if (s.senders == 0) return QueueEnded{};
  return std::nullopt;
}

}  // namespace

InputQueueItem InputReceiver::receive() {
  // Needs a receiver that still holds its state; wait calls take under the lock until it yields an
  // item, so a spurious wakeup just retries.
  std::unique_lock lock(state_->mutex);
  std::optional<InputQueueItem> item;
  state_->changed.wait(lock, [&] { return (item = take(*state_)).has_value(); });
  return std::move(*item);
}

std::optional<InputQueueItem> InputReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  return take(*state_);
}

void InputReceiver::discard_viewer_input() {
  std::deque<InputEvent> discarded;
  std::lock_guard lock(state_->mutex);
  auto& items = state_->items;
  // Keeps only the MonitorGeometry events, in their order; every other event, ReleaseHeld
  // included, is moved out and destroyed after the lock is released.
  const auto viewer = std::stable_partition(items.begin(), items.end(), [](const InputEvent& e) {
    return std::holds_alternative<MonitorGeometry>(e);
  });
  discarded.insert(discarded.end(), std::make_move_iterator(viewer),
                   std::make_move_iterator(items.end()));
  items.erase(viewer, items.end());
  state_->releases_past_capacity.clear();
}

std::size_t InputReceiver::take_dropped() {
  std::lock_guard lock(state_->mutex);
  // Returns the count of events dropped since the last call and resets it to zero.
  return std::exchange(state_->dropped, 0);
}

std::pair<InputSender, InputReceiver> make_input_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::InputQueueState>(capacity);
  // The state's sender count already includes this one sender.
  return {InputSender(state), InputReceiver(state)};
}

}  // namespace crv::input
