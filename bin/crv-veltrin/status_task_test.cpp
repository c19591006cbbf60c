#include "crv-veltrin/status_task.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/fake_clock.h"

namespace crv::veltrin {
namespace {

// Records what the status task asks of the window.
class RecordingHost final : public WindowHost {
 public:
  Result<void> create_main_window() override { return {}; }
  int run() override { return 0; }
  bool main_window_exists() override { return exists; }
  WindowQueries query_main_window() override {
    calls.push_back("query");
    return {true, false, OuterRect{100, 200, 440, 620}};
  }
  void unminimize() override { calls.push_back("unminimize"); }
  void show() override { calls.push_back("show"); }
  void set_focus() override { calls.push_back("focus"); }
  void request_attention() override { calls.push_back("attention"); }
  void set_always_on_top(bool on) override { calls.push_back(on ? "on top" : "not on top"); }
  bool emit_state_change(std::string payload) override {
    emitted.push_back(std::move(payload));
    return false;  // a failed delivery changes nothing
  }

  bool exists = true;
  std::vector<std::string> calls;
  std::vector<std::string> emitted;
};

struct Fixture {
  Fixture() {
    auto [sender, receiver] = async::make_queue<AgentEvent>();
    events = std::move(sender);
    auto [agent_sender, agent_receiver] = async::make_queue<AgentEvent>();
    shared->client =
        std::make_shared<AgentClient>(AgentClientConfig{"p"}, clock, std::move(agent_sender));
    shared->regions = std::make_unique<ProtectedRegionSender>(io.get_executor(), shared->client);
    spawn_status_task(io.get_executor(), host, std::move(receiver), shared);
  }

  std::vector<std::string> take_calls() { return std::exchange(host.calls, {}); }

  boost::asio::io_context io;
  async::FakeClock clock;
  RecordingHost host;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  async::Sender<AgentEvent> events;
};

proto::AgentStatus online() {
  proto::AgentStatus s;
  s.connection = 3;
  return s;
}

TEST(StatusTask, DrivesTheWindowFromEvents) {
  Fixture f;
  using Calls = std::vector<std::string>;
  proto::ApprovalRequest request;
  request.session_id = "s1";
  proto::ActiveSessions one;
  one.sessions.push_back({"s1", std::nullopt, std::nullopt, 0});

  const std::pair<AgentEvent, Calls> rows[] = {
      {agent_event::Status{online()}, {"query"}},  // the agent learns the region
      {agent_event::Status{std::nullopt}, {}},
      {request, {"unminimize", "show", "focus", "attention"}},
      {request, {"unminimize", "show", "focus", "attention"}},  // a repeated push, again
      {proto::ActiveSessions{}, {"on top"}},                    // the request still pends
      {one, {"on top"}},
      {proto::ApprovalRequest{}, {}},
      {proto::ActiveSessions{}, {"not on top"}},
      {agent_event::IdentityCheckFailed{"x"}, {}},
  };
  for (const auto& [event, calls] : rows) {
    const auto emitted = f.host.emitted.size();
    f.events.send(event);
    async::run_until_idle(f.io);
    EXPECT_EQ(f.take_calls(), calls) << event.index();
    const bool emits = !std::holds_alternative<agent_event::IdentityCheckFailed>(event);
    EXPECT_EQ(f.host.emitted.size(), emitted + (emits ? 1 : 0));
  }
  EXPECT_EQ(f.host.emitted.back(), serialize_ui_state(f.shared->snapshot()));
}

TEST(StatusTask, WithoutTheWindowStillUpdatesAndEmits) {
  Fixture f;
  f.host.exists = false;
  proto::ApprovalRequest request;
  request.session_id = "s1";
  f.events.send(agent_event::Status{online()});
  f.events.send(request);
  async::run_until_idle(f.io);
  EXPECT_TRUE(f.take_calls().empty());
  EXPECT_EQ(f.host.emitted.size(), 2u);
  EXPECT_EQ(f.shared->snapshot().connection, "online");
  EXPECT_EQ(f.shared->snapshot().approval->session_id, "s1");
}

}  // namespace
}  // namespace crv::veltrin
