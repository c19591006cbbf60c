#include "webrtc/channel_events.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>

#include "base/async/notify.h"

namespace crv::webrtc {

namespace {

// PointerMove messages are about ten bytes: a thousand of them is a stall of 50 ms at 20,000 a
// second, and every one but the newest is stale by then anyway.
// A person's pointer sends a few hundred moves a second at most.
constexpr ChannelLimits kLossyLimits{
    .messages = 1024, .bytes = 256 * 1024, .lossy = true, .per_second = 2000};
// Keys, buttons and pings are small and come a few dozen a second; clipboard texts go up to
// 64 KiB each.
constexpr ChannelLimits kReliableLimits{
    .messages = 16384, .bytes = 4 * 1024 * 1024, .per_second = 2000};

}  // namespace

ChannelLimits channel_limits(const DataChannelOptions& options) {
  const bool lossy =
      options.max_retransmits || options.max_packet_lifetime_ms || options.drops_when_behind;
  return lossy ? kLossyLimits : kReliableLimits;
}

bool StackBacklog::paced(std::int64_t now) {
  if (limits_.per_second == 0) return true;
  const auto burst = static_cast<double>(limits_.messages);
  if (refilled_ && now > *refilled_) {
    tokens_ = std::min(burst, tokens_ + static_cast<double>(now - *refilled_) *
                                            static_cast<double>(limits_.per_second) / 1e6);
  }
  if (!refilled_ || now > *refilled_) refilled_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

StackBacklog::Admit StackBacklog::admit(std::size_t size, std::int64_t now) {
  if (overflowed_.load()) return Admit::dropped;
  const auto bytes = static_cast<std::int64_t>(std::max<std::size_t>(size, 1));
  const bool fits = paced(now) &&
                    messages_.load() < static_cast<std::int64_t>(limits_.messages) &&
                    bytes_.load() + bytes <= static_cast<std::int64_t>(limits_.bytes);
  if (!fits) {
    if (limits_.lossy) {
      drop_owed_.store(admitted_.load() + 1);
      return Admit::dropped;
    }
    return overflowed_.exchange(true) ? Admit::dropped : Admit::overflowed;
  }
  messages_.fetch_add(1);
  bytes_.fetch_add(bytes);
  admitted_.fetch_add(1);
  return Admit::taken;
}

bool StackBacklog::drop_due() {
  std::uint64_t owed = drop_owed_.load();
  if (owed == 0 || delivered_.load() + 1 < owed) return false;
  // A later drop moves the mark on; the thread that finds the latest one due reports it.
  return drop_owed_.compare_exchange_strong(owed, 0);
}

// A message that passed before the counting began (the channel was not yet known on the
// decoder's thread) takes the counts below zero for a while, which only admits a few more.
void StackBacklog::delivered(std::size_t size) {
  messages_.fetch_sub(1);
  bytes_.fetch_sub(static_cast<std::int64_t>(std::max<std::size_t>(size, 1)));
  delivered_.fetch_add(1);
}

namespace detail {

struct ChannelQueue {
  explicit ChannelQueue(ChannelLimits l) : limits(l) {}

  const ChannelLimits limits;
  std::mutex mutex;
  std::deque<DataChannelEvent> items;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool ended = false;  // a reliable channel overflowed: nothing more is taken
  async::Notify wake;

  [[nodiscard]] bool fits(std::size_t size) const {
    return messages < limits.messages && size <= limits.bytes - std::min(bytes, limits.bytes);
  }

  void append(DataChannelEvent event) {
    if (const auto* message = std::get_if<channel_event::Message>(&event)) {
      ++messages;
      bytes += message->data.size();
    }
    items.push_back(std::move(event));
  }

  void taken(const DataChannelEvent& event) {
    if (const auto* message = std::get_if<channel_event::Message>(&event)) {
      --messages;
      bytes -= message->data.size();
    }
  }

  static bool is_dropped(std::deque<DataChannelEvent>::const_iterator it) {
    return std::holds_alternative<channel_event::Dropped>(*it);
  }

  // Marks a drop at `at` (before the item there), unless a mark is next to it already; merges two
  // marks that meet there.
  void mark_dropped(std::deque<DataChannelEvent>::iterator at) {
    const bool before = at != items.begin() && is_dropped(std::prev(at));
    const bool after = at != items.end() && is_dropped(at);
    if (before && after) {
      items.erase(at);
    } else if (!before && !after) {
      items.insert(at, channel_event::Dropped{});
    }
  }

  // Drops the oldest queued message, leaving its mark; false when none is queued.
  bool drop_oldest_message() {
    auto it = std::ranges::find_if(items, [](const DataChannelEvent& e) {
      return std::holds_alternative<channel_event::Message>(e);
    });
    if (it == items.end()) return false;
    taken(*it);
    mark_dropped(items.erase(it));
    return true;
  }

  ChannelPush push(DataChannelEvent event) {
    ChannelPush result = ChannelPush::queued;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive || ended) return ChannelPush::closed;
      bool refused = false;
      if (const auto* message = std::get_if<channel_event::Message>(&event)) {
        const std::size_t size = message->data.size();
        if (limits.lossy) {
          while (size <= limits.bytes && !fits(size) && drop_oldest_message()) {
            result = ChannelPush::dropped;
          }
          // Larger than the whole bound: this one is the message dropped.
          refused = !fits(size);
          if (refused) result = ChannelPush::dropped;
        } else if (!fits(size)) {
          ended = true;
          append(channel_event::Error{kChannelOverflowText});
          append(channel_event::Closed{});
          result = ChannelPush::overflowed;
        }
      }
      if (refused || std::holds_alternative<channel_event::Dropped>(event)) {
        mark_dropped(items.end());
      } else if (result != ChannelPush::overflowed) {
        append(std::move(event));
      }
    }
    wake.notify_one();
    return result;
  }

  std::expected<DataChannelEvent, async::RecvError> try_receive() {
    std::lock_guard lock(mutex);
    if (items.empty()) {
      return std::unexpected(sender_alive ? async::RecvError::empty : async::RecvError::closed);
    }
    DataChannelEvent event = std::move(items.front());
    items.pop_front();
    taken(event);
    return event;
  }

  [[nodiscard]] bool has_news() {
    std::lock_guard lock(mutex);
    return !items.empty() || !sender_alive;
  }
};

}  // namespace detail

ChannelEventSender::ChannelEventSender(std::shared_ptr<detail::ChannelQueue> queue)
    : queue_(std::move(queue)) {}

ChannelEventSender& ChannelEventSender::operator=(ChannelEventSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ChannelEventSender::~ChannelEventSender() { close(); }

void ChannelEventSender::close() {
  if (!queue_) return;
  auto queue = std::move(queue_);
  {
    std::lock_guard lock(queue->mutex);
    queue->sender_alive = false;
  }
  queue->wake.notify_one();
}

ChannelPush ChannelEventSender::push(DataChannelEvent event) {
  if (!queue_) return ChannelPush::closed;
  return queue_->push(std::move(event));
}

ChannelEvents::ChannelEvents(std::shared_ptr<detail::ChannelQueue> queue)
    : queue_(std::move(queue)) {}

ChannelEvents& ChannelEvents::operator=(ChannelEvents&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ChannelEvents::~ChannelEvents() { release(); }

void ChannelEvents::release() {
  if (!queue_) return;
  auto queue = std::move(queue_);
  std::deque<DataChannelEvent> dropped;  // freed after the lock
  std::lock_guard lock(queue->mutex);
  queue->receiver_alive = false;
  dropped.swap(queue->items);
  queue->messages = 0;
  queue->bytes = 0;
}

std::expected<DataChannelEvent, async::RecvError> ChannelEvents::try_receive() {
  return queue_->try_receive();
}

std::size_t ChannelEvents::size() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->items.size();
}

// The coroutines hold the queue itself: the ChannelEvents object may move while they wait.
boost::asio::awaitable<std::optional<DataChannelEvent>> ChannelEvents::receive() {
  auto queue = queue_;
  for (;;) {
    auto event = queue->try_receive();
    if (event) co_return std::move(*event);
    if (event.error() == async::RecvError::closed) co_return std::nullopt;
    co_await queue->wake.notified();
  }
}

boost::asio::awaitable<void> ChannelEvents::ready() {
  auto queue = queue_;
  // A permit left from an event already taken would wake this wait at once, again and again:
  // drop it first, then look; an event pushed after the look leaves a fresh permit.
  queue->wake.try_take();
  if (queue->has_news()) co_return;
  co_await queue->wake.ready();
}

std::pair<ChannelEventSender, ChannelEvents> make_channel_events(ChannelLimits limits) {
  auto queue = std::make_shared<detail::ChannelQueue>(limits);
  return {ChannelEventSender(queue), ChannelEvents(queue)};
}

}  // namespace crv::webrtc
