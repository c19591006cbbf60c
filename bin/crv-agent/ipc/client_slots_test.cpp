// Which clients a pipe keeps: the bounds per pipe and per user, and who makes way.
#include "crv-agent/ipc/client_slots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace crv::ipc {
namespace {

using namespace std::chrono_literals;

struct Held {
  std::string user;
  std::chrono::seconds quiet;  // since it connected or last sent a whole frame
};

struct SlotsCase {
  const char* name;
  std::vector<Held> held;  // connections 1, 2, ... in this order
  std::string user;        // of the new client
  bool admitted;
  std::optional<std::uint64_t> made_way;
};

TEST(ClientSlotsTest, BoundsPerPipeAndPerUserAndWhoMakesWay) {
  const ClientBounds bounds{.max_clients = 4, .max_per_user = 2, .quiet_limit = 10s};
  const SlotsCase cases[] = {
      {"room left", {{"a", 0s}, {"b", 0s}}, "c", true, std::nullopt},
      {"its user is at the bound, however quiet",
       {{"a", 60s}, {"a", 60s}},
       "a",
       false,
       std::nullopt},
      {"full, nobody quiet long enough",
       {{"a", 9s}, {"a", 9s}, {"b", 9s}, {"b", 9s}},
       "c",
       false,
       std::nullopt},
      {"full, one quiet long enough", {{"a", 1s}, {"a", 1s}, {"b", 1s}, {"b", 10s}}, "c", true, 4},
      {"full: the user with most clients first",
       {{"a", 50s}, {"b", 20s}, {"b", 15s}, {"c", 1s}},
       "d",
       true,
       2},
      {"full: among equals the quiet longest",
       {{"a", 20s}, {"a", 1s}, {"b", 30s}, {"b", 1s}},
       "c",
       true,
       3},
      {"full: the new client's own user may make way",
       {{"a", 20s}, {"b", 1s}, {"b", 1s}, {"c", 1s}},
       "a",
       true,
       1},
  };
  for (const auto& c : cases) {
    const async::Clock::TimePoint now{std::chrono::hours(1)};
    ClientSlots slots(bounds);
    std::vector<std::uint64_t> closed;
    std::uint64_t connection = 0;
    for (const auto& h : c.held) {
      const std::uint64_t n = ++connection;
      ASSERT_TRUE(
          slots.admit(n, h.user, now - h.quiet, [&closed, n] { closed.push_back(n); }).admitted)
          << c.name;
    }
    const auto decision = slots.admit(++connection, c.user, now, [] {});
    EXPECT_EQ(decision.admitted, c.admitted) << c.name;
    EXPECT_EQ(decision.made_way, c.made_way) << c.name;
    EXPECT_EQ(closed, c.made_way ? std::vector{*c.made_way} : std::vector<std::uint64_t>())
        << c.name;
    EXPECT_EQ(decision.refusal == nullptr, c.admitted) << c.name;
    EXPECT_EQ(slots.size(), c.held.size() + (c.admitted && !c.made_way ? 1 : 0)) << c.name;
  }
}

TEST(ClientSlotsTest, AWholeFrameRestartsTheQuietTimeAndAnEndedClientFreesItsSlot) {
  const ClientBounds bounds{.max_clients = 2, .max_per_user = 2, .quiet_limit = 10s};
  const async::Clock::TimePoint start{std::chrono::hours(1)};
  ClientSlots slots(bounds);
  int closed = 0;
  const auto count_close = [&closed] { ++closed; };
  ASSERT_TRUE(slots.admit(1, "a", start, count_close).admitted);
  ASSERT_TRUE(slots.admit(2, "a", start, count_close).admitted);
  slots.frame_arrived(1, start + 5s);
  slots.frame_arrived(2, start + 5s);
  // Ten seconds after connecting, but not after their last frames.
  EXPECT_FALSE(slots.admit(3, "b", start + 10s, count_close).admitted);
  slots.release(2);
  EXPECT_TRUE(slots.admit(4, "b", start + 10s, count_close).admitted);
  // A client that has made way and ends later frees nothing more.
  EXPECT_EQ(slots.admit(5, "c", start + 15s, count_close).made_way, 1u);
  slots.release(1);
  EXPECT_EQ(slots.size(), 2u);
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace crv::ipc
