/*
 * Runs one connection to the signaling server. run_signaling_with connects, queues the hello and
 * spawns a writer that drains the outgoing queue onto the stream. It then drives
 * SignalingRun::serve until an event gives an outcome. serve races four sources (incoming
 * messages, ended sessions, local session commands and credential updates) and hands each event to
 * the admission handlers, which share the Admission state and AdmissionContext held by
 * SignalingRun. After serve returns, end() aborts any active session, and only then is the writer
 * aborted; a separate service keeps one Ctrl+C handler per execution context.
 */
#include "crv-agent/signaling/signaling_run.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/notify.h"
#include "base/async/race.h"
#include "base/async/task.h"
#include "base/log.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/signaling/session_routing.h"
#include "crv-agent/signaling/session_ticket.h"
#include "crv-agent/signaling/signaling_run_admission.h"
#include "crv-agent/signaling/signaling_url.h"
#include "crv-agent/signaling/support_code.h"

namespace crv {
namespace {

namespace asio = boost::asio;
namespace outcome = signaling_outcome;
using asio::awaitable;

// A queue as a race source that yields items only: once closed and drained it never wakes
// (a closed source is skipped, not polled in a loop). A null receiver never yields.
template <typename T>
struct WhileOpen {
  using value_type = T;
  // Null when there is no such source, as for credentials when the caller passed none.
  async::Receiver<T>* receiver;
  // Awaited in place of a source that has nothing more to give; SignalingRun never notifies
  // never_, so that wait does not end.
  const async::Notify* never;

  // Takes one item without waiting; a null or empty receiver gives nothing.
  std::optional<T> poll() {
    if (receiver == nullptr) return std::nullopt;
    auto item = receiver->try_receive();
    if (!item) return std::nullopt;
    return std::move(*item);
  }
  // Returns only when an item is queued. A wake-up with size 0 means the queue closed and is
  // drained, so the wait moves to never and the race stops picking this source.
  awaitable<void> ready() {
    if (receiver != nullptr) {
      co_await receiver->ready();
      if (receiver->size() > 0) co_return;
    }
    co_await never->ready();
  }
};

// A Device sends its device id and secret; any other credentials are read as SupportHost.
Outgoing hello_for(const HostCredentials& host) {
  if (const auto* device = std::get_if<host_credentials::Device>(&host)) {
    return outgoing::HelloDevice{device->credentials.device_id, device->credentials.device_secret};
  }
  const auto& support = std::get<host_credentials::SupportHost>(host);
  return outgoing::HelloSupportHost{support.support_host_id, support.host_secret};
}

// Who this agent is to the session tickets.
struct TicketHost {
  std::string id;
  HostKind kind;
};
TicketHost ticket_host(const HostCredentials& host) {
  if (const auto* device = std::get_if<host_credentials::Device>(&host)) {
    return {device->credentials.device_id, HostKind::Device};
  }
  return {std::get<host_credentials::SupportHost>(host).support_host_id, HostKind::SupportHost};
}

// Owns the admission state for one connection. serve awaits each handler before it races again, so
// handlers for messages, commands and session ends run one at a time against admission_ and
// admission_context_.
class SignalingRun {
 public:
  SignalingRun(const AgentContext& context, async::Clock& clock, OutgoingSender& outgoing,
               TicketHost host, async::Sender<SessionEnded>& session_ends,
               const SignalingRunOptions& options)
      : context_(context),
        admission_context_{context.config,
                           context.state,
                           context.pipe_client_count,
                           outgoing,
                           clock,
                           std::move(host.id),
                           host.kind,
                           session_ends,
                           options} {}

  // The event loop; returns when something ends the run.
  awaitable<Result<SignalingOutcome>> serve(SignalingReader& reader,
                                            async::Receiver<SessionEnded>& session_ends,
                                            async::Receiver<CredentialsUpdate>* credentials,
                                            async::Receiver<SessionCommand>& commands) {
    // The order of these four is the index order of the race result that the switch below
    // dispatches on.
    const SignalingReads messages{&reader};
    const WhileOpen<SessionEnded> ends{&session_ends, &never_};
    const WhileOpen<SessionCommand> local{&commands, &never_};
    const WhileOpen<CredentialsUpdate> new_credentials{credentials, &never_};
    for (;;) {
      // Polled from a random start at every wake-up, so that no source starves the others.
      auto event = co_await async::race(messages, ends, local, new_credentials);
      // Stays empty for an event that leaves the run going; any value, success or failure, ends
      // serve.
      std::optional<Result<SignalingOutcome>> ended;
      switch (event.index()) {
        case 0: {
          // Named, not made inside the co_await: g++ 12 destroys such temporaries twice.
          auto reading = on_read(std::move(std::get<0>(event)));
          ended = co_await std::move(reading);
          break;
        }
        case 1:
          // Only updates the bookkeeping; a session ending never ends the run.
          handle_session_ended(admission_, admission_context_, std::get<1>(event));
          break;
        case 2:
          ended = co_await on_command(std::get<2>(event));
          break;
        case 3:
          // A credential update always ends the run, handing the new credentials back to the
          // caller.
          ended = SignalingOutcome(outcome::NewCredentials{std::move(std::get<3>(event))});
          break;
      }
      if (ended) co_return std::move(*ended);
    }
  }

  // The running session is closed without a session.end, and what was published for this run
  // is taken back (a support code stays, shown disconnected). in_session and the connection
  // state are the calling loop's to reset.
  awaitable<void> end() {
    co_await close_active_session(admission_, admission_context_, SessionTaskEnd::Abort);
    context_.state.end_signaling_run();
  }

 private:
  // A read error ends the run with that error, and a closed stream gives Closed. Text that does
  // not parse is logged and skipped, so one bad message does not end the run.
  awaitable<std::optional<Result<SignalingOutcome>>> on_read(Result<SignalingRead> read) {
    if (!read) co_return fail(std::move(read.error()));
    if (std::holds_alternative<SignalingClosed>(*read)) {
      co_return SignalingOutcome(outcome::Closed{});
    }
    auto message = deserialize_incoming(std::get<SignalingText>(*read).text);
    if (!message) {
      log::warn(kAgentTarget, "unparseable signaling message", {{"error", message.error().text()}});
      co_return std::nullopt;
    }
    auto handled = on_message(std::move(*message));
    co_return co_await std::move(handled);
  }

  awaitable<std::optional<Result<SignalingOutcome>>> on_message(Incoming message) {
    Admission& admission = admission_;
    AdmissionContext& context = admission_context_;
    if (std::holds_alternative<incoming::HelloOk>(message)) {
      log::info(kAgentTarget, "registered with signaling");
      context_.state.mark_signaling_registered();
    } else if (const auto* error = std::get_if<incoming::Error>(&message)) {
      log::warn(kAgentTarget, "signaling error",
                {{"code", error->code}, {"message", error->message}});
      // Only these two codes end the run, compared exactly; any other error is logged and the run
      // goes on.
      if (error->code == "UNAUTHORIZED") co_return SignalingOutcome(outcome::Unauthorized{});
      if (error->code == "AGENT_OUTDATED") co_return SignalingOutcome(outcome::Outdated{});
    } else if (const auto* code = std::get_if<incoming::SupportCode>(&message)) {
      publish_support_code(context_.state, *code);
    } else if (const auto* request = std::get_if<incoming::Request>(&message)) {
      handle_session_request(admission, context, *request);
    } else if (const auto* ready = std::get_if<incoming::SessionReady>(&message)) {
      co_await admit_session_ready(admission, context, *ready);
    } else if (const auto* renewal = std::get_if<incoming::Ticket>(&message)) {
      handle_ticket_renewal(admission, context, *renewal);
    } else if (const auto* answer = std::get_if<incoming::Answer>(&message)) {
      co_await route_answer(admission, context, *answer);
    } else if (const auto* candidate = std::get_if<incoming::Candidate>(&message)) {
      co_await route_candidate(admission, context, *candidate);
    } else if (const auto* end = std::get_if<incoming::End>(&message)) {
      co_await handle_peer_session_end(admission, context, *end);
    }
    // Unknown kinds are ignored.
    co_return std::nullopt;
  }

  // Only Pause can end the run, and only when handle_pause reports true; the other commands act
  // and continue.
  awaitable<std::optional<Result<SignalingOutcome>>> on_command(const SessionCommand& command) {
    Admission& admission = admission_;
    AdmissionContext& context = admission_context_;
    if (const auto* answer = std::get_if<session_command::ApprovalAnswer>(&command)) {
      handle_approval_answer(admission, context, *answer);
    } else if (std::holds_alternative<session_command::RefreshSupportCode>(command)) {
      request_support_code_refresh(context.outgoing);
    } else if (const auto* end = std::get_if<session_command::EndSession>(&command)) {
      co_await handle_end_session(admission, context, *end);
    } else if (const auto* permissions = std::get_if<session_command::SetPermissions>(&command)) {
      handle_set_permissions(admission, context, *permissions);
    } else if (const auto* pause = std::get_if<session_command::Pause>(&command)) {
      if (co_await handle_pause(admission, context, *pause)) {
        co_return SignalingOutcome(outcome::Paused{});
      }
    }
    co_return std::nullopt;
  }

  // Held by reference, so the context must outlive the run.
  const AgentContext& context_;
  AdmissionContext admission_context_;
  Admission admission_;
  async::Notify never_;
};

// Keeps the process's Ctrl+C handler for the life of an io_context.
class CtrlCService final : public asio::execution_context::service {
 public:
  using key_type = CtrlCService;
  // The service key asio needs to find this type in a context.
  static inline asio::execution_context::id id;

  explicit CtrlCService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  // Creates the handler on the first call and returns the same one afterwards. If construction
  // throws, the failure is returned and ctrl_c_ stays empty, so the next call tries again.
  Result<const async::CtrlC*> install(const asio::any_io_executor& executor) {
    if (!ctrl_c_) {
      try {
        ctrl_c_.emplace(executor);
      } catch (const std::exception& e) {
        return fail(std::string("installing the Ctrl+C handler failed: ") + e.what());
      }
    }
    return &*ctrl_c_;
  }

 private:
  void shutdown() override { ctrl_c_.reset(); }

  std::optional<async::CtrlC> ctrl_c_;
};

}  // namespace

// A device takes its API URL from its credentials and a support host from its api_base;
// derive_signaling_url then combines that URL with the configured signal URL.
std::string signaling_url(const AgentConfig& config, const HostCredentials& host) {
  const std::string& api_url = std::holds_alternative<host_credentials::Device>(host)
                                   ? std::get<host_credentials::Device>(host).credentials.api_url
                                   : std::get<host_credentials::SupportHost>(host).api_base;
  return derive_signaling_url(config.media.signal_url, api_url);
}

// The clock is captured by reference, so it must outlive the returned function. setup is moved in,
// and its webrtc_stack and session_task go into the options of every run.
RunSignalingFn agent_run_signaling(async::Clock& clock, SessionSetup setup) {
  return [&clock, setup = std::move(setup)](const AgentContext& context, HostCredentials host,
                                            async::Receiver<CredentialsUpdate>* credentials,
                                            async::Receiver<SessionCommand>& commands) {
    SignalingRunOptions options;
    options.clock = &clock;
    options.webrtc_stack = setup.webrtc_stack;
    options.session_task = setup.session_task;
    return run_signaling_with(std::move(options), context, std::move(host), credentials,
                              commands);
  };
}

awaitable<Result<SignalingOutcome>> run_signaling(const AgentContext& context, HostCredentials host,
                                                  async::Receiver<CredentialsUpdate>* credentials,
                                                  async::Receiver<SessionCommand>& commands) {
  // Default options: the real clock, and connect_signaling with default limits.
  return run_signaling_with({}, context, std::move(host), credentials, commands);
}

awaitable<Result<SignalingOutcome>> run_signaling_with(
    SignalingRunOptions options, const AgentContext& context, HostCredentials host,
    async::Receiver<CredentialsUpdate>* credentials, async::Receiver<SessionCommand>& commands) {
  async::Clock& clock = options.clock != nullptr ? *options.clock : async::real_clock();
  const std::string url = signaling_url(context.config, host);
  // Neither a conditional expression nor a temporary argument in these awaits: g++ 12
  // miscompiles both in coroutines.
  Result<SignalingStream> connected = fail("not connected");
  // A supplied connect function replaces connect_signaling entirely, so on that path the limits,
  // the clock and the extra CA are not used.
  if (options.connect) {
    connected = co_await options.connect(url);
  } else {
    SignalingConnectOptions connect_options{options.limits, &clock, options.extra_ca_pem};
    connected = co_await connect_signaling(url, std::move(connect_options));
  }
  // A failed connection ends the run before any queue or task exists.
  if (!connected) co_return fail(std::move(connected.error()));
  SignalingStream stream = std::move(*connected);

  // The sender is shared with the run through the admission context, and the receiver goes to the
  // writer task.
  auto [outgoing, outgoing_rx] = async::make_queue<Outgoing>();
  // The hello goes first, ahead of anything a command or a session may queue.
  if (!send_outgoing(outgoing, hello_for(host))) co_return fail("queueing the hello failed");
  const auto executor = co_await asio::this_coro::executor;
  auto writer = async::spawn(executor, run_signaling_writer(stream.sink, std::move(outgoing_rx)));
  // The run keeps a sender, so this queue never closes while the run lives.
  auto [session_ends_tx, session_ends] = async::make_queue<SessionEnded>();

  SignalingRun run(context, clock, outgoing, ticket_host(host), session_ends_tx, options);
  // end() runs after serve whatever outcome serve gave, failure included, and before the writer is
  // aborted.
  auto result = co_await run.serve(*stream.reader, session_ends, credentials, commands);
  co_await run.end();
  // Whatever is still queued is not written.
  writer.abort();
  co_return result;
}

// Waits on the one handler of the current io_context, installing it on first use; if installing
// fails, that failure is returned instead of waiting.
awaitable<Result<void>> wait_for_ctrl_c() {
  const auto executor = co_await asio::this_coro::executor;
  auto installed = asio::use_service<CtrlCService>(asio::query(executor, asio::execution::context))
                       .install(executor);
  if (!installed) co_return fail(std::move(installed.error()));
  co_await (*installed)->wait();
  co_return Result<void>();
}

}  // namespace crv
