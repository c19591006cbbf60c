#include "crv-agent/signaling/signaling_writer.h"

#include <utility>

namespace crv {

bool send_outgoing(OutgoingSender& sender, Outgoing message) {
  return sender.send(std::move(message));
}

boost::asio::awaitable<Result<void>> run_signaling_writer(std::shared_ptr<SignalingSink> sink,
                                                          OutgoingReceiver outgoing) {
  for (;;) {
    auto message = co_await outgoing.receive();
    if (!message) co_return Result<void>();
    auto text = serialize_outgoing(*message);
    if (!text) co_return fail(std::move(text.error()));
    // One message at a time: the next is taken only after this one has been flushed.
    if (auto sent = co_await sink->send_text(std::move(*text)); !sent) co_return sent;
  }
}

}  // namespace crv
