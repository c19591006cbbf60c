// One WebSocket connection to the signaling server, split into the sending half used by the
// writer task (`SignalingSink`) and the reading half used by the run (`SignalingReader`).
// Everything runs on the executor of the coroutine that connected; the halves are used from
// that executor only. Destroying the reader closes the socket, which ends a pending write of
// the sink with an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/clock.h"
#include "base/error.h"
#include "crv-agent/signaling/signaling_writer.h"

namespace crv {

// One thing read from the server: a text message, or the end of the connection (a close
// frame arrived or the stream ended).
struct SignalingText {
  std::string text;
};
struct SignalingClosed {};
using SignalingRead = std::variant<SignalingText, SignalingClosed>;

// The reading half, shaped as a source of async::race (see base/async/race.h). Binary, ping
// and pong frames are passed over. After SignalingClosed or an error nothing more comes.
class SignalingReader {
 public:
  using value_type = Result<SignalingRead>;

  virtual ~SignalingReader() = default;
  // What has been read, without waiting.
  virtual std::optional<value_type> poll() = 0;
  // Completes when poll() would give something; takes nothing.
  virtual boost::asio::awaitable<void> ready() = 0;
};

// Adapter for async::race, which takes its sources by value.
struct SignalingReads {
  using value_type = SignalingReader::value_type;
  SignalingReader* reader;

  std::optional<value_type> poll() { return reader->poll(); }
  boost::asio::awaitable<void> ready() { return reader->ready(); }
};

struct SignalingStream {
  std::shared_ptr<SignalingSink> sink;
  std::unique_ptr<SignalingReader> reader;
};

struct SignalingLimits {
  // Name resolution, TCP connect, TLS and WebSocket handshakes together.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Nothing at all received for this long ends the connection with an error.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(60);
  // A ping goes out after this long without anything received, so that a healthy but quiet
  // server answers before the silence limit.
  std::chrono::milliseconds ping_after = std::chrono::seconds(20);
  std::size_t max_message_bytes = 1024 * 1024;
};

struct SignalingConnectOptions {
  SignalingLimits limits;
  // Time of the limits; the machine's clocks when null.
  async::Clock* clock = nullptr;
  // Certificate authorities trusted in addition to the system's (PEM); for tests.
  std::string extra_ca_pem;
};

// Connects to a ws:// or wss:// URL (see parse_websocket_url: plain ws only to loopback).
// wss verifies the server's certificate and host name and sends SNI for host names. The
// opening handshake carries only the headers that RFC 6455 requires. Errors name the step.
// The options have no default: g++ 12 destroys a temporary made inside a co_await expression
// twice, so callers build them in a variable of their own first.
boost::asio::awaitable<Result<SignalingStream>> connect_signaling(std::string url,
                                                                  SignalingConnectOptions options);

}  // namespace crv
