// The connection handler over the system's real pipe: pushes, replies, and how a connection ends.
#include "crv-agent/ipc/ipc_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <set>

#include "base/async/fake_clock.h"
#include "base/process.h"
#include "crv-agent/ipc/frame_io.h"
#include "crv-agent/ipc/ipc_replies.h"
#include "crv-agent/ipc/ipc_test_support.h"

namespace crv::ipc {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::body_as;
using testing::connect_handler;
using testing::receive;
using testing::receive_initial_pushes;
using testing::run_test;
using testing::send;
using testing::settle;
using testing::write_all;

// Reduces each message to the position of its body's alternative in proto::IpcBody, so that whole
// push sequences can be compared and collected in a set as plain number lists.
std::vector<std::size_t> kinds(const std::vector<proto::IpcMessage>& messages) {
  std::vector<std::size_t> out;
  for (const auto& m : messages) out.push_back(m.body.index());
  return out;
}

// These are compared with IpcBody::index(), so each must equal the position of its alternative in
// the variant; reordering the variant's alternatives changes them.
constexpr std::size_t kStatus = 2;      // AgentStatus
constexpr std::size_t kSupport = 12;    // SupportState
constexpr std::size_t kApproval = 10;   // ApprovalRequest
constexpr std::size_t kSessions = 14;   // ActiveSessions
constexpr std::size_t kError = 26;      // IpcError

TEST(IpcHandlerTest, ANewClientGetsTheTwoPushGroupsInEitherOrder) {
  asio::io_context io;
  auto agent = testing::support_agent();
  // With a support code stored, session_push_bodies leads its group with a SupportState, so each
  // new client gets four pushes instead of three.
  agent.writer.store_support_code("sup-1", "123 456 789", 1'800'000'000'000);
  std::set<std::vector<std::size_t>> orders;
  run_test(io, [](std::shared_ptr<AgentState> state,
                  std::set<std::vector<std::size_t>>& orders) -> awaitable<void> {
    // The order is drawn per pass; twenty connections show both with near certainty.
    for (int i = 0; i < 20; ++i) {
      // Each connection gets its own number, 100 to 119, and its own handler task reading the same
      // agent state.
      auto client = co_await connect_handler(state, 100 + i);
      // The second argument is true because a SupportState is expected; the indexing below relies
      // on four pushes here and on three where it is false.
      auto pushes = co_await receive_initial_pushes(*client.pipe, true);
      for (const auto& p : pushes) EXPECT_EQ(p.id, 0u);
      orders.insert(kinds(pushes));
      // The comparison turns into 0 or 1: when the status push came first, the support group
      // starts at index 1, otherwise at 0, and SupportState always leads its group.
      const auto& support = body_as<proto::SupportState>(pushes[pushes[0].body.index() == kStatus]);
      // The expected expiry is a thousandth of the value stored, and the support id and code are
      // pushed unchanged.
      EXPECT_EQ(support, (proto::SupportState{"sup-1", "123 456 789", 1'800'000'000, true}));
    }
  }(agent.state, orders));
  // The support group's three frames are adjacent and in their order.
  const std::set<std::vector<std::size_t>> expected{{kStatus, kSupport, kApproval, kSessions},
                                                    {kSupport, kApproval, kSessions, kStatus}};
  // Only two orders can occur: the three session bodies are written in one loop of a single handle
  // call, so no status push can fall between them.
  EXPECT_EQ(orders, expected);
}

// With no support code the session group is only ApprovalRequest and ActiveSessions, and
// default-constructed ones stand for nothing pending.
TEST(IpcHandlerTest, WithNothingPendingTheApprovalAndSessionPushesAreEmpty) {
  asio::io_context io;
  auto agent = testing::support_agent();
  run_test(io, [](std::shared_ptr<AgentState> state) -> awaitable<void> {
    auto client = co_await connect_handler(state);
    auto pushes = co_await receive_initial_pushes(*client.pipe, false);
    // If status came first, approval and sessions sit at 1 and 2; otherwise they sit at 0 and 1
    // and status is last at 2.
    const bool status_first = pushes[0].body.index() == kStatus;
    const auto& status = body_as<proto::AgentStatus>(pushes[status_first ? 0 : 2]);
    EXPECT_EQ(status.mode, 2);
    EXPECT_EQ(status.connection, 1);
    EXPECT_EQ(body_as<proto::ApprovalRequest>(pushes[status_first ? 1 : 0]),
              proto::ApprovalRequest{});
    EXPECT_EQ(body_as<proto::ActiveSessions>(pushes[status_first ? 2 : 1]),
              proto::ActiveSessions{});
  }(agent.state));
}

// Every reply reuses the request's id, including 0, which the pushes also use; anything
// answer_at_once does not handle gets the same UNSUPPORTED error.
TEST(IpcHandlerTest, RepliesCarryTheRequestIdAndUnservedBodiesGetUnsupported) {
  asio::io_context io;
  auto agent = testing::support_agent();
  run_test(io, [](std::shared_ptr<AgentState> state) -> awaitable<void> {
    auto client = co_await connect_handler(state);
    co_await receive_initial_pushes(*client.pipe, false);
    const proto::IpcBody unsupported = proto::IpcError{"UNSUPPORTED", kUnsupportedRequest};
    // The exact status a fresh support agent reports, compared field by field with the GetStatus
    // replies below.
    const proto::IpcBody fresh_status = proto::AgentStatus{
        .agent_version = "0.1.7", .mode = 2, .connection = 1, .registered = false};
    struct Case {
      const char* name;
      proto::IpcMessage request;
      proto::IpcMessage reply;
    };
    // The monostate, ActiveSessions, IpcError and GetSettings cases all reach the final else
    // branch of answer_at_once's visit.
    const Case cases[] = {
        {"status", {7, proto::GetStatus{}}, {7, fresh_status}},
        {"id 0", {0, proto::GetStatus{}}, {0, fresh_status}},
        {"no body", {0, std::monostate{}}, {0, unsupported}},
        {"a push kind", {9, proto::ActiveSessions{}}, {9, unsupported}},
        {"a reply kind", {10, proto::IpcError{"X", "y"}}, {10, unsupported}},
        {"settings", {11, proto::GetSettings{}}, {11, unsupported}},
    };
    // Each reply is awaited before the next send, so replies cannot interleave and each is matched
    // to its own case.
    for (const auto& c : cases) {
      co_await send(*client.pipe, c.request);
      const auto reply = co_await receive(*client.pipe);
      EXPECT_EQ(reply, c.reply) << c.name;
    }
    // A frame of length 0 is the message with id 0 and no body.
    const std::uint8_t empty_frame[] = {0, 0, 0, 0};
    // Only the four length bytes are written, since the frame has no message bytes after them.
    co_await write_all(*client.pipe, empty_frame);
    const auto reply = co_await receive(*client.pipe);
    EXPECT_EQ(reply, (proto::IpcMessage{0, unsupported}));
  }(agent.state));
}

// Each console decision is answered with a status reply once its session command has been queued
// on agent.commands.
TEST(IpcHandlerTest, UserDecisionsBecomeSessionCommandsEvenWithoutAReader) {
  asio::io_context io;
  auto agent = testing::support_agent();
  run_test(io, [](AgentStateParts& agent) -> awaitable<void> {
    auto client = co_await connect_handler(agent.state);
    co_await receive_initial_pushes(*client.pipe, false);
    const Permissions view_control{.view = true, .control = true};
    // A missing granted field becomes empty Permissions; granted with its first two flags set maps
    // to view and control.
    const std::pair<proto::IpcBody, SessionCommand> cases[] = {
        {proto::ApprovalResponse{.session_id = "s1", .accept = true},
         session_command::ApprovalAnswer{"s1", true, Permissions{}}},
        {proto::ApprovalResponse{.session_id = "s1",
                                 .accept = true,
                                 .granted = proto::Permissions{true, true, false, false}},
         session_command::ApprovalAnswer{"s1", true, view_control}},
        {proto::RefreshSupportCode{}, session_command::RefreshSupportCode{}},
        {proto::EndSession{"s1"}, session_command::EndSession{"s1"}},
        {proto::UpdatePermissions{.session_id = "s1"},
         session_command::SetPermissions{"s1", Permissions{}}},
    };
    // Ids start at 1 and advance per case; after the increment the streamed id names the next
    // case, not the one that failed.
    std::uint32_t id = 1;
    for (const auto& [request, command] : cases) {
      const proto::IpcMessage message{id, request};
      co_await send(*client.pipe, message);
      const auto reply = co_await receive(*client.pipe);
      EXPECT_EQ(reply.id, id++);
      EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(reply.body));
      // try_receive takes the command without waiting, so it must already be queued by the time
      // the reply arrives.
      auto queued = agent.commands.try_receive();
      EXPECT_TRUE(queued.has_value() && *queued == command) << id;
    }
    // With the signaling side gone the command is dropped and the request still answered.
    { const auto gone = std::move(agent.commands); }
    // The agent's command channel was destroyed in the block above, yet this EndSession still gets
    // a status reply with id 42.
    const proto::IpcMessage end{42, proto::EndSession{"s1"}};
    co_await send(*client.pipe, end);
    const auto reply = co_await receive(*client.pipe);
    EXPECT_EQ(reply.id, 42u);
    EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(reply.body));
  }(agent));
}

// kept_protected_regions is called directly here; it stops once eight rectangles are kept and
// skips any rectangle whose width or height is outside 1..32768.
TEST(IpcHandlerTest, ProtectedRegionsAreFilteredPerConnection) {
  using R = proto::ScreenRect;
  struct Case {
    const char* name;
    std::vector<R> sent;
    RegionList kept;
  };
  // Ten rectangles, all 10 by 20, so none is dropped for size and only the eight-rectangle cap
  // trims the list.
  std::vector<R> ten;
  RegionList first_eight;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(R{i, -i, 10, 20});
    if (i < 8) first_eight.push_back(ScreenRect{i, -i, 10, 20});
  }
  // A zero width drops only that rectangle and the ones after it are still kept; 32768 is kept
  // while 32769, 40000 and a zero height are dropped.
  const Case cases[] = {
      {"ten valid keep the first eight", ten, first_eight},
      {"a zero width between two valid",
       {R{-6, 10, 200, 100}, R{0, 0, 0, 5}, R{1, 2, 3, 4}},
       {ScreenRect{-6, 10, 200, 100}, ScreenRect{1, 2, 3, 4}}},
      {"the side limits", {R{0, 0, 32768, 1}, R{0, 0, 32769, 1}, R{0, 0, 1, 0}},
       {ScreenRect{0, 0, 32768, 1}}},
      {"nothing valid", {R{0, 0, 0, 0}, R{0, 0, 40000, 5}}, {}},
  };
  // The case name is streamed so a mismatch shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(kept_protected_regions(c.sent), c.kept) << c.name;
}

TEST(IpcHandlerTest, SetProtectedRegionsUpdatesTheConnectionsEntry) {
  asio::io_context io;
  auto agent = testing::support_agent();
  run_test(io, [](std::shared_ptr<AgentState> state) -> awaitable<void> {
    constexpr std::uint64_t kConnection = 7'000'001;  // apart from the other tests' numbers
    auto client = co_await connect_handler(state, kConnection);
    co_await receive_initial_pushes(*client.pipe, false);
    // The store is the process-wide instance the handler also writes, which is why the connection
    // number must differ from the other tests'.
    const auto store = ProtectedRegions::instance();
    // Checks the store's current merged snapshot, not a per-connection view.
    const auto has = [&](const ScreenRect& r) {
      const auto now = store.snapshot();
      return std::find(now->begin(), now->end(), r) != now->end();
    };
    const proto::IpcMessage set{1, proto::SetProtectedRegions{{proto::ScreenRect{-6, 10, 200, 100}}}};
    // The client is this process: its windows become the receiver's own, kept from the keys.
    const auto ours = [&] {
      // Lists the processes the store has recorded; the handler passes the peer's process id,
      // which here is this test process.
      const auto now = store.processes();
      return std::find(now->begin(), now->end(), current_process_id()) != now->end();
    };
    co_await send(*client.pipe, set);
    const auto set_reply = co_await receive(*client.pipe);
    EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(set_reply.body));
    EXPECT_TRUE(has(ScreenRect{-6, 10, 200, 100}));
    // The client's process id is recorded together with its rectangles.
    EXPECT_TRUE(ours());
    // Nothing valid left: the rectangles go, the process stays the receiver's while connected.
    const proto::IpcMessage clear{2, proto::SetProtectedRegions{{proto::ScreenRect{-6, 10, 0, 100}}}};
    co_await send(*client.pipe, clear);
    const auto clear_reply = co_await receive(*client.pipe);
    EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(clear_reply.body));
    EXPECT_FALSE(has(ScreenRect{-6, 10, 200, 100}));
    EXPECT_TRUE(ours());
    // Clearing the entry with an empty list and no process id removes the process as well.
    ProtectedRegions(store).set_client_protected_regions(kConnection, {});  // as its disconnect
    EXPECT_FALSE(ours());
  }(agent.state));
}

// Only the viewer differs between the two cases, so a fresh agent is built for each.
TEST(IpcHandlerTest, ASessionIsPushedWithItsViewerOrWithoutOne) {
  const ViewerInfo ann{"u1", "Ann", "ann@example.com", "web"};
  const std::pair<std::optional<ViewerInfo>, std::optional<proto::ViewerInfo>> cases[] = {
      {ann, proto::ViewerInfo{"u1", "Ann", "ann@example.com", "web"}},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [viewer, pushed] : cases) {
    auto agent = testing::support_agent();
    // Starts one session so the ActiveSessions body, always last in session_push_bodies, holds
    // exactly one entry.
    agent.writer.start_session("s1", viewer, 5, {});
    const auto bodies = session_push_bodies(agent.writer.session_state());
    const auto& sessions = std::get<proto::ActiveSessions>(bodies.back()).sessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].viewer, pushed);
  }
}

// The frame reader keeps a partial frame's bytes across passes of the handler's race, so a push in
// between does not lose them.
TEST(IpcHandlerTest, ChangesArePushedAndAPartFrameSurvivesThePush) {
  asio::io_context io;
  auto agent = testing::support_agent();
  run_test(io, [](AgentStateParts& agent) -> awaitable<void> {
    auto client = co_await connect_handler(agent.state);
    co_await receive_initial_pushes(*client.pipe, false);

    // Half a request, then a status change: the push comes, and the rest of the frame completes
    // the request that was begun.
    const auto frame = proto::ipc_frame({5, proto::GetStatus{}});
    // Three bytes are not even a whole length prefix, so the frame stays unfinished while the
    // status change is raced against it.
    co_await write_all(*client.pipe, std::span(frame).first(3));
    co_await settle();
    agent.writer.set_connecting();
    const auto pushed = co_await receive(*client.pipe);
    EXPECT_EQ(pushed.id, 0u);
    // After set_connecting the status reports connection 2, against 1 in the initial push.
    EXPECT_EQ(body_as<proto::AgentStatus>(pushed).connection, 2);
    co_await write_all(*client.pipe, std::span(frame).subspan(3));
    const auto reply = co_await receive(*client.pipe);
    EXPECT_EQ(reply.id, 5u);
    // The reply is built after the change, so it reports the new connection value too.
    EXPECT_EQ(body_as<proto::AgentStatus>(reply).connection, 2);

    // Several writes between two passes make one push of the latest state.
    agent.writer.clear_pending_approval();
    // Both writes land before the handler's next pass; Unshown compares versions, so that pass
    // sees only the latest state and pushes one group.
    agent.writer.store_support_code("sup-2", "code", 2'000);
    std::vector<proto::IpcMessage> group;
    for (int i = 0; i < 3; ++i) {
      auto next = co_await receive(*client.pipe);
      group.push_back(std::move(next));
    }
    // The group has SupportState first because a support code is now stored.
    EXPECT_EQ(kinds(group), (std::vector{kSupport, kApproval, kSessions}));
    EXPECT_EQ(body_as<proto::SupportState>(group[0]).code, "code");
  }(agent));
}

// An update check that waits until the test lets it go, and the lane it runs on. Whatever way
// the test ends, the check is let go before the lane waits for it and the lane goes before the
// runtime (declare it after the io_context).
class HeldUpdateCheck {
 public:
  // The check lambda shares the gate through its own shared_ptr, so the gate outlives the object
  // even while the lane thread still waits in it.
  HeldUpdateCheck()
      : jobs_{.lane = &lane_,
              .check = [gate = gate_](const std::string&) -> Result<std::optional<Manifest>> {
                gate->entered = true;
                // Blocks the lane's thread, not the io_context, so other connections keep being
                // served while this job waits.
                gate->opened.wait();
                // No manifest, which the handler replies to with an empty UpdateInfo.
                return std::nullopt;
              }} {}
  // Opens the gate before the members are destroyed; jobs_ and lane_ go before gate_, and a
  // blocked job would stop the lane from finishing.
  ~HeldUpdateCheck() { let_go(); }
  HeldUpdateCheck(const HeldUpdateCheck&) = delete;
  HeldUpdateCheck& operator=(const HeldUpdateCheck&) = delete;

  [[nodiscard]] const UpdateJobs& jobs() const { return jobs_; }
  [[nodiscard]] bool entered() const { return gate_->entered; }
  // A promise may be set only once; when let_go has already run, the second set_value throws
  // future_error, which is swallowed here.
  void let_go() {
    try {
      gate_->open.set_value();
    } catch (const std::future_error&) {
    }
  }

 private:
  struct Gate {
    std::promise<void> open;
    // Relies on open being declared first, so the promise exists before its future is taken;
    // shared_future lets the copy in the lambda wait on it.
    std::shared_future<void> opened = open.get_future().share();
    // Atomic because the lane thread writes it while the test coroutine polls it.
    std::atomic<bool> entered{false};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  async::Lane lane_;
  UpdateJobs jobs_;
};

// The held connection's handle is stuck awaiting answer_request, so it neither reads frames nor
// pushes until the check finishes.
TEST(IpcHandlerTest, AnUpdateCheckHoldsBackOnlyItsOwnConnection) {
  asio::io_context io;
  auto agent = testing::support_agent();
  HeldUpdateCheck held;
  run_test(io, [](AgentStateParts& agent, HeldUpdateCheck& held) -> awaitable<void> {
    auto client = co_await connect_handler(agent.state, 1, held.jobs());
    co_await receive_initial_pushes(*client.pipe, false);
    const proto::IpcMessage check{5, proto::CheckForUpdate{"https://api.example"}};
    co_await send(*client.pipe, check);
    while (!held.entered()) co_await settle();

    // A change while the check runs; another client is served meanwhile.
    agent.writer.set_connecting();
    auto other = co_await connect_handler(agent.state, 2, held.jobs());
    co_await receive_initial_pushes(*other.pipe, false);
    const proto::IpcMessage status{8, proto::GetStatus{}};
    co_await send(*other.pipe, status);
    // The second connection has its own handler task and gets its reply while the first is still
    // held.
    EXPECT_EQ((co_await receive(*other.pipe)).id, 8u);

    // The held connection gets its reply first, then the change.
    held.let_go();
    // The reply comes first because handle writes it before the loop starts its next race pass.
    const auto reply = co_await receive(*client.pipe);
    EXPECT_EQ(reply, (proto::IpcMessage{5, proto::UpdateInfo{}}));
    const auto pushed = co_await receive(*client.pipe);
    EXPECT_EQ(pushed.id, 0u);
    // The pushed status carries the change made while the check was held.
    EXPECT_EQ(body_as<proto::AgentStatus>(pushed).connection, 2);
  }(agent, held));
}

// The expected failure is compared with the Error text that handle_ipc_client returns.
struct EndCase {
  const char* name;
  std::vector<std::uint8_t> bytes;  // what the client sends before it closes its end
  std::string failure;
};

// Each case gets its own io_context and agent, so one case's ended connection cannot affect the
// next.
TEST(IpcHandlerTest, BadInputEndsOnlyThatConnection) {
  const EndCase cases[] = {
      {"closed before a length", {0x04, 0x00}, "unexpected end of file"},
      {"too large", {0x01, 0x00, 0x10, 0x00}, "IPC frame too large (1048577 bytes)"},
      {"closed inside the body", {0x04, 0x00, 0x00, 0x00, 0x08, 0x01}, "early eof"},
      {"a field number 0",
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x00},
       "failed to decode Protobuf message: invalid tag value: 0"},
      {"a string that is not UTF-8",
       {0x07, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x04, 0x0A, 0x02, 0xC3, 0x28},
       "failed to decode Protobuf message: EndSession.session_id: IpcMessage.body: invalid string "
       "value: data is not UTF-8 encoded"},
  };
  // The bytes and texts are compared as given; what they encode is not checked here.
  for (const auto& c : cases) {
    asio::io_context io;
    auto agent = testing::support_agent();
    std::optional<Error> ended;
    run_test(io, [](std::shared_ptr<AgentState> state, const EndCase& c,
                    std::optional<Error>& ended) -> awaitable<void> {
      auto client = co_await connect_handler(state);
      co_await receive_initial_pushes(*client.pipe, false);
      // A second client is served before and after the first one's bad input.
      auto other = co_await connect_handler(state, 2);
      co_await receive_initial_pushes(*other.pipe, false);
      co_await write_all(*client.pipe, c.bytes);
      // Where the bytes leave the frame incomplete, the client's closing ends it.
      if (c.failure == "unexpected end of file" || c.failure == "early eof") client.pipe->close();
      while (!client.ended->has_value()) co_await settle();
      // client.ended is filled when the handler coroutine returns its Error.
      ended = **client.ended;
      // The other connection still gets a reply after the first one has ended.
      const proto::IpcMessage status{3, proto::GetStatus{}};
      co_await send(*other.pipe, status);
      const auto reply = co_await receive(*other.pipe);
      EXPECT_EQ(reply.id, 3u);
    }(agent.state, c, ended));
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_EQ(ended->text(), c.failure) << c.name;
  }
}

// Replacing the writer destroys the old watch senders; each receiver then reports its writer gone,
// Unshown yields nullopt, and handle fails with "channel closed".
TEST(IpcHandlerTest, TheAgentsEndClosesTheConnectionWithChannelClosed) {
  asio::io_context io;
  auto agent = testing::support_agent();
  std::optional<Error> ended;
  run_test(io, [](AgentStateParts& agent, std::optional<Error>& ended) -> awaitable<void> {
    auto client = co_await connect_handler(agent.state);
    co_await receive_initial_pushes(*client.pipe, false);
    agent.writer = AgentStateWriter(async::WatchSender<StatusValue>(),
                                    async::WatchSender<SessionState>());
    // The handler returns on that failure, and the client's end then sees the pipe close.
    EXPECT_TRUE(co_await testing::ends(*client.pipe));
    while (!client.ended->has_value()) co_await settle();
    ended = **client.ended;
  }(agent, ended));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->text(), "channel closed");
}

// The whole frame of `message`'s bytes.
proto::Bytes framed(const proto::Bytes& message) {
  proto::Bytes frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(message.size() >> (8 * i)));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// The frame of a message whose body (field `tag`) holds `count` copies of `element`.
proto::Bytes repeated_frame(std::uint32_t id, std::uint32_t tag, const proto::Bytes& element,
                            std::size_t count) {
  proto::Bytes content;
  for (std::size_t i = 0; i < count; ++i)
    content.insert(content.end(), element.begin(), element.end());
  proto::Bytes message;
  proto::Writer w(message);
  w.key(1, proto::WireType::Varint);
  w.varint(id);
  // Writes the key of `tag` and the content's total length before the raw content.
  w.delimited_header(tag, content.size());
  w.raw(std::span<const std::uint8_t>(content));
  return framed(message);
}

// The frame of `message` made `length` message bytes long by a field the decoder skips.
proto::Bytes padded_frame(const proto::IpcMessage& message, std::size_t length) {
  proto::Bytes bytes;
  proto::encode_ipc_message(message, bytes);
  // Seven bits per byte: 127 takes 1 byte, 128 takes 2, 16,384 takes 3.
  const auto varint_size = [](std::size_t n) {
    std::size_t size = 1;
    for (; n >= 0x80; n >>= 7) ++size;
    return size;
  };
  // Key, length and content of field 2, as long as what is left.
  std::size_t header = 2;
  // Assumes `length` exceeds the encoded message plus the header, otherwise the unsigned
  // subtraction wraps.
  std::size_t content = length - bytes.size() - header;
  // The header holds the content's length, which itself depends on the header's size, so the loop
  // repeats until both agree. With a 6-byte message and length 10,000: guess 2 gives 9,992, which
  // takes a 2-byte varint, so the header is 3; 9,991 also takes 2, so 6 + 3 + 9,991 = 10,000.
  while (1 + varint_size(content) != header) {
    header = 1 + varint_size(content);
    content = length - bytes.size() - header;
  }
  proto::Writer w(bytes);
  w.delimited_header(2, content);
  // Fills everything after the header with zeros, up to `length`.
  bytes.resize(length, 0x00);
  return framed(bytes);
}

// Each of these frames still gets a reply with its own id, so the id is read even though the body
// is not.
TEST(IpcHandlerTest, BodiesThatNoClientSendsAreRefusedUnread) {
  asio::io_context io;
  auto agent = testing::support_agent();
  run_test(io, [](std::shared_ptr<AgentState> state) -> awaitable<void> {
    auto client = co_await connect_handler(state);
    co_await receive_initial_pushes(*client.pipe, false);
    const proto::IpcBody unsupported = proto::IpcError{"UNSUPPORTED", kUnsupportedRequest};
    // A session id that is not UTF-8 would end the connection if the push were decoded.
    const proto::Bytes bad_session = {0x0A, 0x04, 0x0A, 0x02, 0xC3, 0x28};
    // The largest frame, all empty sessions: decoded, each would take far more than its bytes.
    const std::pair<std::uint32_t, proto::Bytes> frames[] = {
        {9, repeated_frame(9, 23, bad_session, 1)},
        {10, repeated_frame(10, 23, {0x0A, 0x00}, 524'284)},
        {11, repeated_frame(11, 99, {0x0A, 0x02, 0xC3, 0x28}, 1)},
    };
    // Each frame is written whole and answered before the next one, on the same connection.
    for (const auto& [id, frame] : frames) {
      co_await write_all(*client.pipe, frame);
      const auto reply = co_await receive(*client.pipe);
      EXPECT_EQ(reply, (proto::IpcMessage{id, unsupported}));
    }
    // A normal request after the three shows the connection survived them all.
    const proto::IpcMessage status{12, proto::GetStatus{}};
    co_await send(*client.pipe, status);
    EXPECT_EQ((co_await receive(*client.pipe)).id, 12u);
  }(agent.state));
}

// A pipe end whose reads come from a script; it records the room each read was offered.
class ScriptedPipe final : public PipeStream {
 public:
  explicit ScriptedPipe(std::vector<proto::Bytes> reads) : reads_(std::move(reads)) {}
  std::vector<std::size_t> offered;

  awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    offered.push_back(buffer.size());
    // Once the script is used up every read returns 0 bytes, which the frame reader reports as
    // "early eof".
    if (next_ == reads_.size()) co_return std::size_t{0};
    const proto::Bytes& chunk = reads_[next_];
    // at_ marks how far into the current chunk the earlier reads got.
    const std::size_t n = std::min(chunk.size() - at_, buffer.size());
    std::copy_n(chunk.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    if (at_ == chunk.size()) {
      ++next_;
      at_ = 0;
    }
    co_return n;
  }
  awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    co_return bytes.size();
  }
  // The identity answers are fixed, so nothing here depends on the real peer.
  Result<bool> peer_is_privileged() override { return false; }
  Result<std::uint32_t> peer_process_id() override { return 0u; }
  Result<std::string> peer_user() override { return std::string("scripted"); }
  Result<std::uint32_t> peer_session() override { return 1u; }
  void close() override {}
  void disconnect() override {}

 private:
  std::vector<proto::Bytes> reads_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
};

// read_ipc_frame is driven directly on ScriptedPipe, and the recorded sizes show how much room
// each read was given.
TEST(IpcHandlerTest, AFramesBufferGrowsWithTheBytesThatArrive) {
  struct Case {
    const char* name;
    std::vector<proto::Bytes> reads;
    std::vector<std::size_t> offered;
    std::string failure;
  };
  // After the length prefix the buffer grows in steps of 4,096 and offers only the unfilled part
  // of the current step: 5,000 bytes arrive as 4,096 and then 904, so the last offer is 8,192 −
  // 5,000 = 3,192, and the empty read fails the frame.
  const Case cases[] = {
      {"only the largest length", {{0x00, 0x00, 0x10, 0x00}}, {4, 4096}, "early eof"},
      {"the length byte by byte, then 5000 bytes",
       {{0x00}, {0x00}, {0x10}, {0x00}, proto::Bytes(5000, 0x52)},
       {4, 3, 2, 1, 4096, 4096, 3192},
       "early eof"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedPipe pipe(c.reads);
    std::optional<Result<Frame>> frame;
    run_test(io, [](ScriptedPipe& pipe, std::optional<Result<Frame>>& frame) -> awaitable<void> {
      const FrameLimits limits;
      auto read = co_await read_ipc_frame(pipe, limits);
      frame.emplace(std::move(read));
    }(pipe, frame));
    ASSERT_TRUE(frame && !*frame) << c.name;
    EXPECT_EQ(frame->error().text(), c.failure) << c.name;
    EXPECT_EQ(pipe.offered, c.offered) << c.name;
  }
}

// The limit is counted from the frame's first byte; 9,999 ms is not enough to end it and one more
// millisecond is.
TEST(IpcHandlerTest, AFrameMustBeCompleteWithinItsTimeLimit) {
  asio::io_context io;
  auto agent = testing::support_agent();
  async::FakeClock clock;
  run_test(io, [](std::shared_ptr<AgentState> state, async::FakeClock& clock) -> awaitable<void> {
    const FrameLimits limits{.clock = &clock};
    // Both connections share the same limits and fake clock, and the idle one never starts a
    // frame.
    auto idle = co_await connect_handler(state, 1, {}, &limits);
    auto stalled = co_await connect_handler(state, 2, {}, &limits);
    co_await receive_initial_pushes(*idle.pipe, false);
    co_await receive_initial_pushes(*stalled.pipe, false);
    const std::uint8_t part[] = {0x04, 0x00, 0x00, 0x00, 0x08};
    co_await write_all(*stalled.pipe, part);
    co_await settle();
    clock.advance(std::chrono::milliseconds(9'999));
    co_await settle();
    EXPECT_FALSE(stalled.ended->has_value());
    clock.advance(std::chrono::milliseconds(1));
    while (!stalled.ended->has_value()) co_await settle();
    // The stalled frame is the one that ends, while the idle connection still answers after an
    // hour of fake time.
    EXPECT_EQ((*stalled.ended)->text(), "IPC frame incomplete after 10 s");
    // Silence between frames has no limit.
    clock.advance(std::chrono::hours(1));
    co_await settle();
    EXPECT_FALSE(idle.ended->has_value());
    const proto::IpcMessage status{4, proto::GetStatus{}};
    co_await send(*idle.pipe, status);
    EXPECT_EQ((co_await receive(*idle.pipe)).id, 4u);
  }(agent.state, clock));
}

// The budget is shared by every connection given these limits, and a frame returns what it took
// when it ends.
TEST(IpcHandlerTest, UnfinishedFramesShareOneBudget) {
  asio::io_context io;
  auto agent = testing::support_agent();
  async::FakeClock clock;
  run_test(io, [](std::shared_ptr<AgentState> state, async::FakeClock& clock) -> awaitable<void> {
    const FrameLimits limits{.clock = &clock, .budget = std::make_shared<FrameBudget>(16'384)};
    FrameBudget& budget = *limits.budget;
    auto stalled = co_await connect_handler(state, 1, {}, &limits);
    auto large = co_await connect_handler(state, 2, {}, &limits);
    auto small = co_await connect_handler(state, 3, {}, &limits);
    for (auto* c : {&stalled, &large, &small}) co_await receive_initial_pushes(*c->pipe, false);

    // Past its first 4,096 bytes a frame takes all the rest of its length from the budget.
    proto::Bytes part = {0x00, 0x40, 0x00, 0x00};  // 16,384
    // 4,097 body bytes are one past the free allowance, so the frame takes the remaining 16,384 −
    // 4,096 = 12,288 at once.
    part.resize(4 + 4'097, 0x00);
    co_await write_all(*stalled.pipe, part);
    co_await settle();
    EXPECT_EQ(budget.in_use(), 12'288u);
    // Five seconds of the stalled frame's ten have passed.
    clock.advance(std::chrono::seconds(5));

    // A 10,000-byte request wants 5,904 of the 4,096 left: it waits, holding nothing.
    const auto frame = padded_frame({5, proto::GetStatus{}}, 10'000);
    // 10,000 − 4,096 = 5,904 are needed, but only 16,384 − 12,288 = 4,096 are free.
    co_await write_all(*large.pipe, frame);
    co_await settle();
    EXPECT_EQ(budget.in_use(), 12'288u);

    // Small frames need nothing from the budget.
    const proto::IpcMessage status{6, proto::GetStatus{}};
    // A frame at or under 4,096 bytes draws nothing from the budget and is served while the large
    // one waits.
    co_await send(*small.pipe, status);
    EXPECT_EQ((co_await receive(*small.pipe)).id, 6u);

    // The stalled frame's time runs out; what it held lets the large one finish.
    clock.advance(std::chrono::seconds(5));
    const auto reply = co_await receive(*large.pipe);
    EXPECT_EQ(reply.id, 5u);
    while (!stalled.ended->has_value()) co_await settle();
    EXPECT_EQ((*stalled.ended)->text(), "IPC frame incomplete after 10 s");
    // The large frame's share is given back once it has been decoded, so nothing is left in use.
    EXPECT_EQ(budget.in_use(), 0u);
  }(agent.state, clock));
}

TEST(IpcHandlerTest, AFramesTimeDoesNotRunWhileItWaitsForTheBudget) {
  asio::io_context io;
  auto agent = testing::support_agent();
  async::FakeClock clock;
  run_test(io, [](std::shared_ptr<AgentState> state, async::FakeClock& clock) -> awaitable<void> {
    // Room for one 64 KiB frame.
    const FrameLimits limits{.clock = &clock, .budget = std::make_shared<FrameBudget>(61'440)};
    auto holder = co_await connect_handler(state, 1, {}, &limits);
    auto waiter = co_await connect_handler(state, 2, {}, &limits);
    auto later = co_await connect_handler(state, 3, {}, &limits);
    for (auto* c : {&holder, &waiter, &later}) co_await receive_initial_pushes(*c->pipe, false);
    const auto frame = padded_frame({7, proto::GetStatus{}}, 65'536);
    // 40,000 bytes carry each frame past its free 4,096, so both the waiter and the later frame
    // queue for the budget.
    const auto first = std::span(frame).first(40'000);
    const auto rest = std::span(frame).subspan(first.size());

    // The holder takes the budget and stalls after its first 4,097 bytes. The waiter's frame is
    // read up to where it needs the budget at 1 s, and a later one's at 9 s.
    co_await write_all(*holder.pipe, std::span(frame).first(4 + 4'097));
    co_await settle();
    clock.advance(std::chrono::seconds(1));
    co_await write_all(*waiter.pipe, first);
    co_await settle();
    // The later frame queues at 9 s, behind the waiter that queued at 1 s.
    clock.advance(std::chrono::seconds(8));
    co_await write_all(*later.pipe, first);
    co_await settle();

    // At 10 s the holder's time is up and the waiter, first in line, takes the budget: its own
    // 10 s run from there.
    clock.advance(std::chrono::seconds(1));
    while (!holder.ended->has_value()) co_await settle();
    EXPECT_EQ((*holder.ended)->text(), "IPC frame incomplete after 10 s");
    // The waiter took the budget at 10 s, so 9.9 s later it is still within its limit; had its
    // time run from 1 s, it would already have ended.
    clock.advance(std::chrono::milliseconds(9'900));
    co_await settle();
    co_await write_all(*waiter.pipe, rest);
    EXPECT_EQ((co_await receive(*waiter.pipe)).id, 7u);
    // The later frame has its turn once the waiter's bytes are gone.
    co_await write_all(*later.pipe, rest);
    EXPECT_EQ((co_await receive(*later.pipe)).id, 7u);
    // Neither waiting connection ended, because the time spent waiting was not counted.
    EXPECT_FALSE(waiter.ended->has_value());
    EXPECT_FALSE(later.ended->has_value());
  }(agent.state, clock));
}

// handle replaces the decoded frame with an empty Frame before answering, so a long update check
// holds none of the budget.
TEST(IpcHandlerTest, AFramesBytesAreLetGoBeforeItsRequestIsAnswered) {
  asio::io_context io;
  auto agent = testing::support_agent();
  HeldUpdateCheck held;
  run_test(io, [](std::shared_ptr<AgentState> state, HeldUpdateCheck& held) -> awaitable<void> {
    const FrameLimits limits;
    auto client = co_await connect_handler(state, 1, held.jobs(), &limits);
    co_await receive_initial_pushes(*client.pipe, false);
    // 65,536 bytes is well past the free 4,096, so while it was arriving the frame had to draw
    // from the budget.
    const auto check = padded_frame({5, proto::CheckForUpdate{"https://api.example"}}, 65'536);
    co_await write_all(*client.pipe, check);
    while (!held.entered()) co_await settle();
    // While the check runs, the frame holds nothing of the budget: its bytes are gone with it.
    EXPECT_EQ(limits.budget->in_use(), 0u);
    held.let_go();
    const auto reply = co_await receive(*client.pipe);
    // Opening the gate lets the job return no manifest, which is answered with an empty UpdateInfo
    // under id 5.
    EXPECT_EQ(reply, (proto::IpcMessage{5, proto::UpdateInfo{}}));
  }(agent.state, held));
}

}  // namespace
}  // namespace crv::ipc
