#include "crv-veltrin/window_regions.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/fake_clock.h"

namespace crv::veltrin {
namespace {

using proto::ScreenRect;

TEST(WindowRegions, GrowsTheOuterRectangleOrReportsNothing) {
  const OuterRect at100{100, 200, 440, 620};
  const std::pair<WindowQueries, RegionList> cases[] = {
      {{true, false, at100}, {ScreenRect{94, 194, 452, 632}}},
      {{true, false, OuterRect{0, 0, 550, 775}}, {ScreenRect{-6, -6, 562, 787}}},
      {{true, false, OuterRect{-1920, -30, 440, 620}}, {ScreenRect{-1926, -36, 452, 632}}},
      {{true, true, at100}, {}},           // minimised
      {{false, false, at100}, {}},         // hidden
      {{std::nullopt, false, at100}, {}},  // visibility query failed
      {{true, std::nullopt, at100}, {}},   // minimised query failed
      {{true, false, std::nullopt}, {}},   // position or size query failed
  };
  for (const auto& [window, expected] : cases) EXPECT_EQ(region_list(window), expected);
}

// A client whose connection is a queue the test reads: every request shows up as a frame there.
struct FakeAgent {
  FakeAgent() {
    auto [event_sender, event_receiver] = async::make_queue<AgentEvent>();
    client = std::make_shared<AgentClient>(AgentClientConfig{"p"}, clock, std::move(event_sender));
    auto [frame_sender, frame_receiver] = async::make_queue<AgentFrame>();
    client->state.connection = std::move(frame_sender);
    client->state.verified = true;
    frames.emplace(std::move(frame_receiver));
  }

  // The regions of every request sent so far.
  std::vector<RegionList> sent() {
    std::vector<RegionList> lists;
    while (auto frame = frames->try_receive()) {
      const auto message = proto::decode_ipc_message(std::span(*frame).subspan(4));
      lists.push_back(std::get<proto::SetProtectedRegions>(message->body).regions);
    }
    return lists;
  }

  boost::asio::io_context io;
  async::FakeClock clock;
  std::shared_ptr<AgentClient> client;
  std::optional<async::Receiver<AgentFrame>> frames;
};

TEST(WindowRegions, OnlyTheLatestPendingListIsSent) {
  FakeAgent agent;
  ProtectedRegionSender sender(agent.io.get_executor(), agent.client);
  const RegionList a{ScreenRect{1, 1, 1, 1}}, b{ScreenRect{2, 2, 2, 2}}, c{};

  sender.report(a);
  async::run_until_idle(agent.io);
  EXPECT_EQ(agent.sent(), std::vector<RegionList>{a});

  // While the agent has not answered the first, two more reports come: only the newer counts.
  sender.report(b);
  sender.report(c);
  async::run_until_idle(agent.io);
  EXPECT_TRUE(agent.sent().empty());
  agent.clock.run_for(agent.io, std::chrono::seconds(10));  // the first request times out
  EXPECT_EQ(agent.sent(), std::vector<RegionList>{c});
}

}  // namespace
}  // namespace crv::veltrin
