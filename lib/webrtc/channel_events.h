// The events of one data channel on their way from the stack's threads to the channel's reader,
// bounded: the remote side decides what it sends, never how much of it the agent holds. A
// channel that may lose messages anyway (partially reliable) makes room by dropping its oldest
// queued messages, so the newest survive; the reader learns where messages were dropped (Dropped,
// in their place, one for a run of them), since a lost one may have mattered more than the
// messages around it. A reliable channel cannot lose one in silence: when its reader falls that
// far behind, the channel ends (its reader gets Error and Closed, nothing after) and the stack
// closes it towards the remote. Open, close and error events always fit.
// push() runs on any thread; the receiving end belongs to one task at a time and resumes on its
// own executor. When the sending end is gone the reader gets what is queued, then nullopt.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/queue_status.h"

namespace crv::webrtc {

struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;         // none: fully reliable
  std::optional<std::uint16_t> max_packet_lifetime_ms;  // none: no time limit
  std::string protocol;
  std::optional<std::uint16_t> negotiated_id;  // none: announced in-band
  // What the remote side sends may be dropped here when the reader falls behind, as on a
  // partially reliable channel, though the transport itself delivers every message.
  bool drops_when_behind = false;

  bool operator==(const DataChannelOptions&) const = default;
};

namespace channel_event {
struct Opened {
  bool operator==(const Opened&) const = default;
};
struct Message {
  std::vector<std::uint8_t> data;
  bool is_string = false;
  bool operator==(const Message&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
// Messages of the remote side were dropped here, on the agent's side (lossy channels only).
struct Dropped {
  bool operator==(const Dropped&) const = default;
};
}  // namespace channel_event

using DataChannelEvent =
    std::variant<channel_event::Opened, channel_event::Message, channel_event::Closed,
                 channel_event::Error, channel_event::Dropped>;

// How many messages, and how many payload bytes, a channel holds for its reader.
struct ChannelLimits {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool lossy = false;  // drops its oldest to make room, instead of ending
  // Messages a second the stack passes on, in bursts of up to `messages`; 0: no rate bound.
  std::size_t per_second = 0;
};

// Lossy channels hold enough for a short stall of the reader (a pointer flood is worth only its
// newest moves); reliable ones enough for a long one, with clipboard texts in it.
ChannelLimits channel_limits(const DataChannelOptions& options);

// Why the reader of an ended reliable channel stops.
inline constexpr const char* kChannelOverflowText =
    "the remote side sent faster than the channel was read; the channel is closed";

enum class ChannelPush {
  queued,
  dropped,     // queued, but older messages made room (lossy); or refused, larger than the bound
  overflowed,  // the reliable channel ended with this message: the stack must close it
  closed,      // the channel has ended or its reader is gone: nothing taken
};

// A channel's messages that the stack has taken from the network and not yet handed to push():
// GStreamer queues them on their way to its callbacks without any bound of its own, and SCTP's
// receive window does not see them, so a remote side faster than that path could fill the
// agent's memory. The stack counts them where they enter (admit, on its decoder's thread) and
// where they leave (delivered, on its callback thread) and turns away what does not fit the
// channel's bound: a lossy channel drops the newcomer; a reliable one overflows once, then drops
// everything (the stack ends it as push() does). An empty message travels as one byte and is
// counted so on both ends. Messages are also paced (per_second), a lossy channel dropping and a
// reliable one overflowing past the pace: what the stack does for each message it passes on
// costs far more than dropping one, and its queue in front of the point where they are counted
// is as unbounded as the one behind it.
//
// A drop on a lossy channel is owed to the reader as Dropped, in its place: after the messages
// admitted before it, which the stack may still hold. drop_due() tells the stack when to push it,
// asked by the admitting thread after a drop and by the delivering thread after each delivery;
// one Dropped stands for every drop since the last. (A message that passed before the counting
// began brings it that many messages early.)
class StackBacklog {
 public:
  enum class Admit : std::uint8_t { taken, dropped, overflowed };

  explicit StackBacklog(ChannelLimits limits)
      : limits_(limits), tokens_(static_cast<double>(limits.messages)) {}

  // `now`: a steady time in microseconds, from the admitting thread only.
  Admit admit(std::size_t size, std::int64_t now);
  void delivered(std::size_t size);
  // True once for each owed Dropped, when everything admitted before its drops was delivered.
  [[nodiscard]] bool drop_due();

 private:
  [[nodiscard]] bool paced(std::int64_t now);

  const ChannelLimits limits_;
  std::atomic<std::int64_t> messages_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<bool> overflowed_{false};
  double tokens_;  // the admitting thread's own
  std::optional<std::int64_t> refilled_;
  std::atomic<std::uint64_t> admitted_{0};   // ever, written by the admitting thread only
  std::atomic<std::uint64_t> delivered_{0};  // ever, written by the delivering thread only
  // 0: nothing owed; else 1 + what had been admitted at the latest drop.
  std::atomic<std::uint64_t> drop_owed_{0};
};

namespace detail {
struct ChannelQueue;
}

class ChannelEvents;

// The stack's end. Releasing it ends the stream after what is queued.
class ChannelEventSender {
 public:
  ChannelEventSender() = default;
  ChannelEventSender(ChannelEventSender&&) noexcept = default;
  ChannelEventSender& operator=(ChannelEventSender&& other) noexcept;
  ~ChannelEventSender();

  ChannelPush push(DataChannelEvent event);
  // Ends the stream after what is queued, as releasing the sender does.
  void close();

 private:
  friend std::pair<ChannelEventSender, ChannelEvents> make_channel_events(ChannelLimits);
  explicit ChannelEventSender(std::shared_ptr<detail::ChannelQueue> queue);

  std::shared_ptr<detail::ChannelQueue> queue_;
};

// The reader's end.
class ChannelEvents {
 public:
  ChannelEvents(ChannelEvents&&) noexcept = default;
  ChannelEvents& operator=(ChannelEvents&& other) noexcept;
  ~ChannelEvents();

  // The next event, or nullopt once the sender is gone and nothing is queued.
  boost::asio::awaitable<std::optional<DataChannelEvent>> receive();
  std::expected<DataChannelEvent, async::RecvError> try_receive();
  // Waits until receive() would complete at once, taking nothing.
  boost::asio::awaitable<void> ready();
  [[nodiscard]] std::size_t size() const;

 private:
  friend std::pair<ChannelEventSender, ChannelEvents> make_channel_events(ChannelLimits);
  explicit ChannelEvents(std::shared_ptr<detail::ChannelQueue> queue);
  void release();

  std::shared_ptr<detail::ChannelQueue> queue_;
};

std::pair<ChannelEventSender, ChannelEvents> make_channel_events(ChannelLimits limits);

// The next event as a source of async::race(); nullopt when the stream has ended.
struct ChannelReceived {
  using value_type = std::optional<DataChannelEvent>;
  ChannelEvents* events;

  std::optional<value_type> poll() {
    auto event = events->try_receive();
    if (event) return std::optional<value_type>(std::in_place, std::move(*event));
    if (event.error() == async::RecvError::closed) return std::optional<value_type>(std::in_place);
    return std::nullopt;
  }
  boost::asio::awaitable<void> ready() { return events->ready(); }
};
inline ChannelReceived received(ChannelEvents& events) { return {&events}; }

}  // namespace crv::webrtc
