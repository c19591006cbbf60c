// The agent client against a scripted agent on the real pipe transport, with a fake clock for the
// 2 s retries and the request limits.
#include "agent-client/agent_client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

#include "agent-client/agent_request.h"
#include "base/async/fake_clock.h"
#include "base/async/task.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "crv-proto/ipc_identity.h"
#include "ipc/pipe_test_support.h"

namespace crv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc::testing::must;
using proto::IpcBody;
using proto::IpcMessage;

// g++ 12 destroys temporaries of a co_await expression twice: the tests therefore await only
// named values or calls whose arguments are named (or trivially destructible).
template <typename Done>
asio::awaitable<void> until(Done done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The other end of the pipe, scripted by each test.
struct FakeAgent {
  std::string name = ipc::testing::unique_pipe_name();
  std::unique_ptr<ipc::PipeListener> listener;
  std::unique_ptr<ipc::PipeStream> pipe;

  void listen(asio::io_context& io) {
    listener = must(ipc::listen_pipe(io.get_executor(), name, {}));
  }
  asio::awaitable<void> accept() { pipe = must(co_await listener->accept()); }

  asio::awaitable<IpcMessage> read() {
    const auto prefix = co_await ipc::testing::read_exact(*pipe, 4);
    const std::size_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (prefix[3] << 24);
    const auto bytes = co_await ipc::testing::read_exact(*pipe, length);
    auto message = proto::decode_ipc_message(bytes);
    if (!message) throw std::runtime_error(message.error().text());
    co_return std::move(*message);
  }
  asio::awaitable<void> send_raw(const std::vector<std::uint8_t>& bytes) {
    co_await ipc::testing::write_all(*pipe, bytes);
  }
  asio::awaitable<void> send(std::uint32_t id, const IpcBody& body) {
    const auto frame = proto::ipc_frame(IpcMessage{id, body});
    co_await send_raw(frame);
  }
  asio::awaitable<void> push(const IpcBody& body) { co_await send(0, body); }
  // Reads the next request and answers it with `body` under the request's id.
  asio::awaitable<IpcMessage> answer(const IpcBody& body) {
    auto request = co_await read();
    co_await send(request.id, body);
    co_return request;
  }
};

proto::AgentStatus status(std::int32_t connection) {
  proto::AgentStatus s;
  s.agent_version = "0.1.7";
  s.mode = 2;
  s.connection = connection;
  return s;
}

std::vector<std::uint8_t> frame_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// A temporary folder for key files.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() /
           ("crv-agent-client-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string write(const std::string& name, std::string_view content) const {
    std::ofstream(path / name, std::ios::binary) << content;
    return path_utf8(path / name);
  }
};

// Every line the client logs during a test.
class CapturedLog {
 public:
  CapturedLog() {
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse("debug");
    subscriber->sink = std::make_unique<Sink>(this);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~CapturedLog() { log::swap_for_testing(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  struct Sink final : log::Sink {
    explicit Sink(CapturedLog* log) : log(log) {}
    void write(std::string_view line) override {
      std::lock_guard lock(log->mutex_);
      log->lines_.emplace_back(line);
    }
    CapturedLog* log;
  };
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<log::Subscriber> previous_;
};

class AgentClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!started_) return;
    // Let the connection task see the closing flag and end, so that nothing outlives the test.
    close_agent_client(*client());
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (client().use_count() > 1 && std::chrono::steady_clock::now() < limit) {
      if (clock_.sleepers() > 0) clock_.advance(2s);
      io_.run_one_for(10ms);
    }
    EXPECT_EQ(client().use_count(), 1) << "the connection task did not end";
  }

  void start(AgentClientConfig config = {}) {
    if (config.pipe_name.empty()) config.pipe_name = agent_.name;
    started_.emplace(start_agent_client(io_.get_executor(), std::move(config), clock_));
  }
  const std::shared_ptr<AgentClient>& client() { return started_->client; }

  void run(asio::awaitable<void> test) { ipc::testing::run_test(io_, std::move(test)); }

  asio::awaitable<AgentEvent> next_event() {
    auto event = co_await started_->events.receive();
    if (!event) throw std::runtime_error("the event queue closed");
    co_return std::move(*event);
  }
  // Nothing queued beyond what was taken.
  void expect_no_event() { EXPECT_FALSE(started_->events.try_receive().has_value()); }

  // Waits until the connection loop sleeps before its next attempt, lets 2 s pass, and waits
  // for that attempt's outcome: sleeping again, or connected.
  asio::awaitable<void> next_attempt() {
    co_await until([&] { return clock_.sleepers() > 0; });
    clock_.advance(2s);
    co_await until([&] {
      std::lock_guard lock(client()->mutex);
      return clock_.sleepers() > 0 || client()->state.connection.has_value();
    });
  }

  async::TaskHandle<RequestResult> spawn_request(IpcBody body) {
    return async::spawn(io_.get_executor(), agent_request(client(), std::move(body)));
  }

  asio::io_context io_;
  async::FakeClock clock_;
  FakeAgent agent_;
  std::optional<StartedAgentClient> started_;

  const IpcBody offline_ = status(1);
  const IpcBody connecting_ = status(2);
  const IpcBody online_ = status(3);
};

const AgentEvent kStatusNone = agent_event::Status{std::nullopt};

AgentEvent status_event(std::int32_t connection) { return agent_event::Status{status(connection)}; }

std::unexpected<RequestError> failure(const char* code, const char* message) {
  return std::unexpected(request_error(code, message));
}

TEST_F(AgentClientTest, RequestsTakeIdsFromOneAndRepliesFindTheirRequests) {
  agent_.listen(io_);
  start();
  run([&]() -> asio::awaitable<void> {
    co_await agent_.accept();
    auto first = spawn_request(proto::GetStatus{});
    auto second = spawn_request(proto::EndSession{"s1"});
    const auto a = co_await agent_.read();
    const auto b = co_await agent_.read();
    EXPECT_EQ(a, (IpcMessage{1, proto::GetStatus{}}));
    EXPECT_EQ(b, (IpcMessage{2, proto::EndSession{"s1"}}));
    // Answered in the other order: matched by id, not by arrival.
    co_await agent_.send(2, online_);
    co_await agent_.send(1, connecting_);
    const auto first_reply = co_await first.join();
    const auto second_reply = co_await second.join();
    EXPECT_EQ(first_reply, RequestResult(connecting_));
    EXPECT_EQ(second_reply, RequestResult(online_));
    // A reply of another kind than asked for is still the answer.
    auto third = spawn_request(proto::GetStatus{});
    const IpcBody logs = proto::LogTail{"s", "a"};
    const auto asked = co_await agent_.answer(logs);
    const auto third_reply = co_await third.join();
    EXPECT_EQ(asked.id, 3u);
    EXPECT_EQ(third_reply, RequestResult(logs));
  }());
}

constexpr std::uint32_t kIdsAfterWrap[] = {0xFFFFFFFFu, 1u, 1u, 2u};

TEST_F(AgentClientTest, IdCounterWrapsPastZeroToOne) {
  agent_.listen(io_);
  start();
  client()->next_request_id = 0xFFFFFFFF;
  run([&]() -> asio::awaitable<void> {
    co_await agent_.accept();
    for (const std::uint32_t expected : kIdsAfterWrap) {
      auto pending = spawn_request(proto::GetStatus{});
      const auto asked = co_await agent_.answer(offline_);
      const auto reply = co_await pending.join();
      EXPECT_EQ(asked.id, expected);
      EXPECT_TRUE(reply.has_value());
    }
  }());
}

TEST_F(AgentClientTest, RequestFailures) {
  agent_.listen(io_);
  start();
  run([&]() -> asio::awaitable<void> {
    co_await agent_.accept();

    auto empty = spawn_request(proto::GetStatus{});
    const IpcBody no_body;
    co_await agent_.answer(no_body);
    const auto empty_reply = co_await empty.join();
    EXPECT_EQ(empty_reply, failure("AGENT_UNAVAILABLE", "Empty reply from the Corvane agent"));

    auto refused = spawn_request(proto::SetPaused{true});
    const IpcBody refusal = proto::IpcError{"PAUSE_FAILED", "the marker could not be written"};
    co_await agent_.answer(refusal);
    const auto refused_reply = co_await refused.join();
    EXPECT_EQ(refused_reply, failure("PAUSE_FAILED", "the marker could not be written"));

    // No answer within 10 s; the answer that comes later is dropped and harms nothing.
    auto slow = spawn_request(proto::GetStatus{});
    const auto unanswered = co_await agent_.read();
    clock_.advance(9s);
    co_await until([] { return true; });
    EXPECT_FALSE(slow.is_finished());
    clock_.advance(1s);
    const auto slow_reply = co_await slow.join();
    EXPECT_EQ(slow_reply, failure("AGENT_TIMEOUT", "The Corvane agent did not respond"));
    co_await agent_.send(unanswered.id, online_);
    auto after = spawn_request(proto::GetStatus{});
    co_await agent_.answer(offline_);
    const auto after_reply = co_await after.join();
    EXPECT_EQ(after_reply, RequestResult(offline_));

    // The connection ends while a request waits: it fails at once, not at its limit.
    auto lost = spawn_request(proto::GetStatus{});
    co_await agent_.read();
    agent_.pipe.reset();
    const auto lost_reply = co_await lost.join();
    EXPECT_EQ(lost_reply, failure("AGENT_UNAVAILABLE", "Lost the connection to the Corvane agent"));
    const auto ended = co_await next_event();
    EXPECT_EQ(ended, kStatusNone);

    // No connection: refused at once, and the id is used up.
    const auto id_before = client()->next_request_id.load();
    auto unconnected = spawn_request(proto::GetStatus{});
    const auto unconnected_reply = co_await unconnected.join();
    EXPECT_EQ(unconnected_reply, failure("AGENT_UNAVAILABLE", "The Corvane agent is not running"));
    EXPECT_EQ(client()->next_request_id.load(), id_before + 1);
  }());
}

// A varint cut off after its first byte.
std::vector<std::uint8_t> undecodable_frame() { return {2, 0, 0, 0, 0x08, 0x80}; }

// The largest frame the limit admits: one undefined field (number 50) filling 1,048,576 bytes.
std::vector<std::uint8_t> largest_frame() {
  auto frame = frame_header(proto::kMaxIpcFrameLen);
  for (std::uint8_t b : {0x92, 0x03, 0xFB, 0xFF, 0x3F}) frame.push_back(b);
  frame.resize(4 + proto::kMaxIpcFrameLen);
  return frame;
}

// One byte over the limit, followed by a frame that must not be read.
std::vector<std::uint8_t> oversize_frame() {
  auto bytes = frame_header(proto::kMaxIpcFrameLen + 1);
  const auto after = proto::ipc_frame(IpcMessage{0, status(1)});
  bytes.insert(bytes.end(), after.begin(), after.end());
  return bytes;
}

TEST_F(AgentClientTest, PushesBecomeEventsInOrder) {
  agent_.listen(io_);
  start();
  proto::SupportState support{"123456789", "654321", 1'700'000'600, true};
  proto::ApprovalRequest approval;
  approval.session_id = "s1";
  approval.viewer = proto::ViewerInfo{"u1", "Ann", "ann@example.test", "web"};
  approval.mode = 2;
  approval.wanted = proto::Permissions{true, true, false, false};
  proto::ActiveSessions sessions;
  sessions.sessions.push_back(proto::ActiveSession{"s1", approval.viewer, approval.wanted, 5});
  const IpcBody bodies[] = {support, approval, sessions, proto::IdentityProof{}};
  const auto empty_frame = frame_header(0);
  const auto undecodable = undecodable_frame();
  const auto largest = largest_frame();
  const auto oversize = oversize_frame();
  const std::vector<AgentEvent> expected = {status_event(2), support,         approval,
                                            sessions,        status_event(3), kStatusNone};
  run([&]() -> asio::awaitable<void> {
    co_await agent_.accept();
    co_await agent_.push(connecting_);
    co_await agent_.push(bodies[0]);
    co_await agent_.push(bodies[3]);        // not for the shell: dropped
    co_await agent_.send_raw(empty_frame);  // no body: ignored
    co_await agent_.send_raw(undecodable);  // skipped, the connection stays
    co_await agent_.send(77, offline_);     // a reply nobody waits for
    co_await agent_.push(bodies[1]);
    co_await agent_.send_raw(largest);
    co_await agent_.push(bodies[2]);
    co_await agent_.push(online_);
    // Ends the connection without reading on: no event but the one every ended connection has.
    co_await agent_.send_raw(oversize);

    for (const auto& want : expected) {
      const auto got = co_await next_event();
      EXPECT_EQ(got, want);
    }
    expect_no_event();
  }());
}

TEST_F(AgentClientTest, LaunchesOnceAndRetriesEveryTwoSeconds) {
  int launches = 0;
  start(AgentClientConfig{.launcher = [&] { ++launches; }});
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return clock_.sleepers() > 0; });
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(clock_.next_deadline(), clock_.now() + 2s);
    co_await next_attempt();
    co_await next_attempt();
    EXPECT_EQ(launches, 1) << "a launch that brought no pipe is not repeated";

    agent_.listen(io_);
    co_await next_attempt();
    co_await agent_.accept();
    co_await agent_.push(offline_);
    const auto first = co_await next_event();
    EXPECT_EQ(first, status_event(1));

    // The agent goes away: its status is forgotten, and the client keeps trying without
    // launching again.
    agent_.pipe.reset();
    agent_.listener.reset();
    const auto gone = co_await next_event();
    EXPECT_EQ(gone, kStatusNone);
    co_await next_attempt();
    co_await next_attempt();
    EXPECT_EQ(launches, 1);
    expect_no_event();

    // The agent is back: the next attempt connects.
    agent_.listen(io_);
    co_await next_attempt();
    co_await agent_.accept();
    co_await agent_.push(connecting_);
    const auto back = co_await next_event();
    EXPECT_EQ(back, status_event(2));
  }());
}

TEST_F(AgentClientTest, CloseEndsTheConnectionAndTheTask) {
  agent_.listen(io_);
  start();
  run([&]() -> asio::awaitable<void> {
    co_await agent_.accept();
    auto waiting = spawn_request(proto::GetStatus{});
    co_await agent_.read();
    close_agent_client(*client());
    const auto waiting_reply = co_await waiting.join();
    EXPECT_EQ(waiting_reply,
              failure("AGENT_UNAVAILABLE", "Lost the connection to the Corvane agent"));
    const auto ended = co_await next_event();
    EXPECT_EQ(ended, kStatusNone);
    // The agent sees its client go.
    std::uint8_t byte = 0;
    const auto read = co_await agent_.pipe->read_some(std::span(&byte, 1));
    EXPECT_TRUE(read && *read == 0);
    co_await until([&] { return clock_.sleepers() > 0; });
    clock_.advance(2s);
    co_await until([&] { return client().use_count() == 1; });
    EXPECT_EQ(clock_.sleepers(), 0u) << "the task ended without another attempt";
    auto later = spawn_request(proto::GetStatus{});
    const auto later_reply = co_await later.join();
    EXPECT_EQ(later_reply, failure("AGENT_UNAVAILABLE", "The Corvane agent is not running"));
  }());
}

// The agent's pipe key and a key file that holds its public half.
struct PipeKey {
  crypto::Ed25519KeyPair pair = crypto::Ed25519KeyPair::generate();
  std::string file_content() const { return base64_encode(crypto::as_bytes(pair.public_key())); }
  IpcBody prove(const IpcBody& request) const {
    const auto signature =
        proto::prove_identity(pair, std::get<proto::ProveIdentity>(request).nonce);
    return proto::IdentityProof{proto::Bytes(signature.begin(), signature.end())};
  }
};

TEST_F(AgentClientTest, KeyFileHoldsPushesUntilTheProofVerifies) {
  TempFolder folder;
  PipeKey key;
  agent_.listen(io_);
  start(AgentClientConfig{.key_file =
                              folder.write("agent.pub", "\n " + key.file_content() + " \r\n")});
  const IpcBody no_sessions = proto::ActiveSessions{};
  run([&]() -> asio::awaitable<void> {
    co_await agent_.accept();
    co_await agent_.push(connecting_);
    const auto challenge = co_await agent_.read();
    EXPECT_EQ(challenge.id, 1u) << "the proof takes its id from the request counter";
    EXPECT_EQ(std::get<proto::ProveIdentity>(challenge.body).nonce.size(), 32u);
    // Not verified yet: refused at once, without using an id.
    auto early = spawn_request(proto::GetStatus{});
    const auto early_reply = co_await early.join();
    EXPECT_EQ(early_reply,
              failure("AGENT_UNTRUSTED", "The Corvane service could not be verified yet"));
    EXPECT_EQ(client()->next_request_id.load(), 2u);
    co_await agent_.push(no_sessions);
    const auto proof = key.prove(challenge.body);
    co_await agent_.send(challenge.id, proof);
    co_await agent_.push(online_);

    const std::vector<AgentEvent> expected = {status_event(2), proto::ActiveSessions{},
                                              status_event(3)};
    for (const auto& want : expected) {
      const auto got = co_await next_event();
      EXPECT_EQ(got, want);
    }
    auto accepted = spawn_request(proto::GetStatus{});
    co_await agent_.answer(online_);
    const auto accepted_reply = co_await accepted.join();
    EXPECT_TRUE(accepted_reply.has_value());
  }());
}

// 32 bytes that are not the encoding of a curve point.
std::string not_a_point() {
  std::string bytes(32, '\0');
  for (int b = 2;; ++b) {
    bytes[0] = static_cast<char>(b);
    if (!crypto::ed25519_public_key(bytes)) return bytes;
  }
}

// Runs one client with `key_file` against an agent that answers the identity check with
// `answer` (or is never asked), and returns the reason of the failed check. The push the agent
// sends while the check waits must never become an event.
std::string failed_check_reason(const std::string& key_file,
                                const std::function<IpcBody(const IpcBody&)>& answer) {
  asio::io_context io;
  async::FakeClock clock;
  FakeAgent agent;
  agent.listen(io);
  auto started =
      start_agent_client(io.get_executor(), AgentClientConfig{agent.name, key_file}, clock);
  const IpcBody held = status(2);
  std::string reason;
  ipc::testing::run_test(io, [&]() -> asio::awaitable<void> {
    co_await agent.accept();
    if (answer) {
      co_await agent.push(held);  // the check is waiting for its answer, so this is held
      const auto challenge = co_await agent.read();
      const auto reply = answer(challenge.body);
      co_await agent.send(challenge.id, reply);
    }
    const auto failed = co_await started.events.receive();
    const auto ended = co_await started.events.receive();
    if (const auto* f =
            failed ? std::get_if<agent_event::IdentityCheckFailed>(&*failed) : nullptr) {
      reason = f->reason;
    } else {
      ADD_FAILURE() << "the first event is not IdentityCheckFailed";
    }
    EXPECT_EQ(ended, kStatusNone);
  }());
  close_agent_client(*started.client);
  clock.advance(2s);
  async::run_until_idle(io);
  return reason;
}

TEST(AgentClientIdentity, FailedChecksDropTheConnectionAndItsPushes) {
  TempFolder folder;
  const PipeKey key;
  const PipeKey impostor;
  const std::string valid = folder.write("agent.pub", key.file_content());
  using Answer = std::function<IpcBody(const IpcBody&)>;
  struct Case {
    const char* what;
    std::string key_file;
    Answer answer;  // null: the check fails before asking
    std::string reason;
  };
  const Case cases[] = {
      {"not base64", folder.write("a", "not base64!"), nullptr, "bad key file"},
      {"31 bytes", folder.write("b", base64_encode(std::string(31, 'k'))), nullptr, "bad key file"},
      {"33 bytes", folder.write("c", base64_encode(std::string(33, 'k'))), nullptr, "bad key file"},
      {"not a point", folder.write("d", base64_encode(not_a_point())), nullptr, "bad key file"},
      {"refused", valid,
       [](const IpcBody&) -> IpcBody {
         return proto::IpcError{"UNSUPPORTED", "this agent has no pipe key"};
       },
       "this agent has no pipe key"},
      {"another key", valid, [&](const IpcBody& p) { return impostor.prove(p); },
       "the signature does not match the Corvane service key"},
      {"short signature", valid,
       [&](const IpcBody& p) -> IpcBody {
         auto proof = std::get<proto::IdentityProof>(key.prove(p));
         proof.signature.pop_back();
         return proof;
       },
       "malformed signature"},
      {"other reply", valid, [](const IpcBody&) -> IpcBody { return status(1); },
       "unexpected reply to the identity check"},
      {"empty reply", valid, [](const IpcBody&) { return IpcBody(); },
       "Empty reply from the Corvane agent"},
  };
  CapturedLog log;
  for (const auto& c : cases) {
    EXPECT_EQ(failed_check_reason(c.key_file, c.answer), c.reason) << c.what;
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  EXPECT_NE(lines[0].find(" WARN crv_agent_client: the agent pipe failed the identity check "
                          "reason=\"bad key file\""),
            std::string::npos)
      << lines[0];

  const std::string missing = path_utf8(folder.path / "missing.pub");
  const auto reason = failed_check_reason(missing, nullptr);
  EXPECT_TRUE(reason.starts_with("reading " + missing + ": ")) << reason;
}

TEST_F(AgentClientTest, EveryConnectionIsCheckedAgain) {
  TempFolder folder;
  agent_.listen(io_);
  start(AgentClientConfig{.key_file = path_utf8(folder.path / "missing.pub")});
  run([&]() -> asio::awaitable<void> {
    for (int attempt = 0; attempt < 2; ++attempt) {
      co_await agent_.accept();
      const auto failed = co_await next_event();
      const auto ended = co_await next_event();
      EXPECT_TRUE(std::holds_alternative<agent_event::IdentityCheckFailed>(failed));
      EXPECT_EQ(ended, kStatusNone);
      EXPECT_EQ(clock_.next_deadline(), clock_.now() + 2s);
      co_await next_attempt();
    }
  }());
}

TEST_F(AgentClientTest, ServerProcessMustBeTheAgentStartedHere) {
  std::optional<std::uint32_t> expected;
  agent_.listen(io_);
  start(AgentClientConfig{.expected_server_pid = [&] { return expected; }});
  const std::string served_by =
      "the pipe is served by process " + std::to_string(current_process_id());
  run([&]() -> asio::awaitable<void> {
    // Nothing started yet: whoever serves the name is not ours.
    co_await agent_.accept();
    const auto unstarted = co_await next_event();
    const auto unstarted_end = co_await next_event();
    EXPECT_EQ(unstarted, AgentEvent(agent_event::IdentityCheckFailed{
                             served_by + ", but no agent has been started here"}));
    EXPECT_EQ(unstarted_end, kStatusNone);

    expected = current_process_id() + 1;
    co_await next_attempt();
    co_await agent_.accept();
    const auto other = co_await next_event();
    const auto other_end = co_await next_event();
    EXPECT_EQ(other, AgentEvent(agent_event::IdentityCheckFailed{
                         served_by + ", not by the agent started here (process " +
                         std::to_string(*expected) + ")"}));
    EXPECT_EQ(other_end, kStatusNone);

    expected = current_process_id();
    co_await next_attempt();
    co_await agent_.accept();
    co_await agent_.push(online_);
    const auto ours = co_await next_event();
    EXPECT_EQ(ours, status_event(3));
    auto accepted = spawn_request(proto::GetStatus{});
    co_await agent_.answer(online_);
    const auto accepted_reply = co_await accepted.join();
    EXPECT_TRUE(accepted_reply.has_value());
  }());
}

}  // namespace
}  // namespace crv
