// A data channel of a peer connection. Its events (open, message, close) queue up from the
// moment the channel is created, so a reader that starts late still sees the open. One task
// reads the events at a time; send() may be awaited from any task on the runtime. When the peer
// connection is closed or released, the event stream ends after the last queued event.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/queue.h"
#include "base/error.h"

namespace crv::webrtc {

struct DataChannelOptions {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;         // none: fully reliable
  std::optional<std::uint16_t> max_packet_lifetime_ms;  // none: no time limit
  std::string protocol;
  std::optional<std::uint16_t> negotiated_id;  // none: announced in-band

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
}  // namespace channel_event

using DataChannelEvent = std::variant<channel_event::Opened, channel_event::Message,
                                      channel_event::Closed, channel_event::Error>;

class DataChannel {
 public:
  DataChannel() = default;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  virtual ~DataChannel() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;
  [[nodiscard]] virtual const DataChannelOptions& options() const = 0;

  // The event stream; its one reader is the task that handles the channel.
  virtual async::Receiver<DataChannelEvent>& events() = 0;

  // Sends one binary message; completes once the stack has taken it. Fails when the channel is
  // not open.
  virtual boost::asio::awaitable<Result<void>> send(std::vector<std::uint8_t> data) = 0;
};

}  // namespace crv::webrtc
