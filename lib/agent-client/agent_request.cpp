/*
 * Implements the two request calls. agent_request checks the verified flag under the client mutex,
 * then hands off to request_with_timeout. That function registers a one-shot reply slot under a
 * fresh id in pending_replies, queues one frame on a copy of the connection's writer, then races
 * the reply against the client's clock. When it stops waiting on its own (send refused or
 * timeout), forget_request removes the slot, so later replies are discarded. Slots are always
 * destroyed outside the mutex.
 */
#include "agent-client/agent_request.h"

#include <optional>
#include <utility>

#include "base/async/race.h"

namespace crv {
namespace {

namespace asio = boost::asio;

constexpr const char* kUnavailable = "AGENT_UNAVAILABLE";

std::unexpected<RequestError> not_running() {
  return std::unexpected(request_error(kUnavailable, "The Corvane agent is not running"));
}

// Removes the entry for id if it is still there; an entry already taken by a reply or replaced by
// a reused id makes this a no-op.
void forget_request(AgentClient& client, std::uint32_t id) {
  ReplySlot slot;  // dropped after the lock
  std::lock_guard lock(client.mutex);
  auto& pending = client.state.pending_replies;
  if (const auto entry = pending.find(id); entry != pending.end()) {
    slot = std::move(entry->second);
    pending.erase(entry);
  }
}

}  // namespace

RequestError request_error(std::string code, std::string message) {
  return RequestError{std::move(code), std::move(message)};
}

asio::awaitable<RequestResult> agent_request(std::shared_ptr<AgentClient> client,
                                             proto::IpcBody body) {
  {
    std::lock_guard lock(client->mutex);
    // Without a connection the request step itself reports "not running".
    if (client->state.connection && !client->state.verified) {
      co_return std::unexpected(
          request_error("AGENT_UNTRUSTED", "The Corvane service could not be verified yet"));
    }
  }
  co_return co_await request_with_timeout(std::move(client), std::move(body), kAgentRequestLimit);
}

asio::awaitable<RequestResult> request_with_timeout(std::shared_ptr<AgentClient> client,
                                                    proto::IpcBody body,
                                                    async::Clock::Duration limit) {
  // Id 0 marks pushes: after the counter wraps, 1 is used instead (and so twice in a row).
  std::uint32_t id = client->next_request_id.fetch_add(1);
  if (id == 0) id = 1;

  auto [slot, reply] = async::make_oneshot<proto::IpcBody>();
  std::optional<async::Sender<AgentFrame>> writer;
  {
    ReplySlot replaced;  // its waiter fails as lost, after the lock
    std::lock_guard lock(client->mutex);
    if (!client->state.connection) co_return not_running();
    writer.emplace(*client->state.connection);
    // operator[] creates the entry for a new id. With an id reused after wraparound, the older
    // slot is moved out here, so the older request ends as AGENT_UNAVAILABLE instead of receiving
    // this reply.
    replaced = std::exchange(client->state.pending_replies[id], std::move(slot));
  }

  const bool queued = writer->send(proto::ipc_frame(proto::IpcMessage{id, std::move(body)}));
  writer.reset();  // a held copy would keep the connection's writer alive
  if (!queued) {
    forget_request(*client, id);
    co_return not_running();
  }

  // Index 0 is the reply and index 1 the timer; with kAgentRequestLimit the timer fires 10 s after
  // the frame was queued.
  auto outcome = co_await async::race(async::replied(reply), async::after(client->clock, limit));
  if (outcome.index() == 1) {
    forget_request(*client, id);  // a late reply finds no entry and is dropped
    co_return std::unexpected(request_error("AGENT_TIMEOUT", "The Corvane agent did not respond"));
  }
  auto& answer = std::get<0>(outcome);
  // An empty answer means the slot was destroyed without a value.
  if (!answer) {
    co_return std::unexpected(
        request_error(kUnavailable, "Lost the connection to the Corvane agent"));
  }
  if (std::holds_alternative<std::monostate>(*answer)) {
    co_return std::unexpected(request_error(kUnavailable, "Empty reply from the Corvane agent"));
  }
  // Agent-side errors keep the agent's own code and message.
  if (auto* error = std::get_if<proto::IpcError>(&*answer)) {
    co_return std::unexpected(request_error(std::move(error->code), std::move(error->message)));
  }
  co_return std::move(*answer);
}

}  // namespace crv
