// The writer task of one signaling connection: takes `Outgoing` messages from the connection's
// queue, in order, and writes each as one WebSocket text message. It runs on the agent's
// runtime; producers on any thread queue through `send_outgoing`, which never waits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/async/queue.h"
#include "base/error.h"
#include "crv-agent/signaling/signaling_messages.h"

namespace crv {

using OutgoingSender = async::Sender<Outgoing>;
using OutgoingReceiver = async::Receiver<Outgoing>;

// The sending half of the signaling WebSocket; the writer is its only user.
class SignalingSink {
 public:
  virtual ~SignalingSink() = default;
  // Sends `text` as one unfragmented text message and flushes it, so that the frame is on the
  // socket when this completes.
  virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
};

// Queues one message for the writer. False when the writer has gone: the message is dropped,
// and callers let it go silently (the reading side notices the broken connection).
bool send_outgoing(OutgoingSender& sender, Outgoing message);

// Ends with success once every sender is gone and the queue is drained, or with the first
// error of writing. Logs nothing. Aborting it drops what is still queued. The sink is shared
// so that an aborted writer never outlives the socket it writes to.
boost::asio::awaitable<Result<void>> run_signaling_writer(std::shared_ptr<SignalingSink> sink,
                                                          OutgoingReceiver outgoing);

}  // namespace crv
