#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"
#include "webrtc/fake_stack.h"

namespace crv::webrtc {
namespace {

const DataChannelOptions kLossy{.ordered = false, .max_retransmits = 0};
const DataChannelOptions kReliable{};
// Reliable on the wire, but what its reader cannot keep up with may go.
const DataChannelOptions kDropsWhenBehind{.drops_when_behind = true};

// Message i carries i as 4 little-endian bytes, padded to `size`.
std::vector<std::uint8_t> numbered(std::uint32_t i, std::size_t size = 8) {
  std::vector<std::uint8_t> data(size, 0);
  for (int b = 0; b < 4; ++b) data[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return data;
}
std::uint32_t number_of(const std::vector<std::uint8_t>& data) {
  std::uint32_t i = 0;
  for (int b = 0; b < 4; ++b) i |= std::uint32_t{data[b]} << (8 * b);
  return i;
}

// A peer connection of the fake stack with one open channel, nobody reading it: the remote
// side sends into it while the session has not started its readers yet.
class UnreadChannel {
 public:
  explicit UnreadChannel(DataChannelOptions options)
      : pc_(MediaEngine{}, InterceptorChain{}, PeerConnectionConfig{}, nullptr,
            std::make_shared<FakeFailures>(), 1) {
    auto created = async::testing::start(io_, pc_.create_data_channel("c", options));
    async::run_until_idle(io_);
    channel_ = **created->value;
    pc_.open_channel("c");
  }

  void receive(std::vector<std::uint8_t> data) { pc_.receive_message("c", std::move(data)); }
  FakePeerConnection& pc() { return pc_; }

  // Everything queued, in order.
  std::vector<DataChannelEvent> drain() {
    std::vector<DataChannelEvent> out;
    while (auto event = channel_->events().try_receive()) out.push_back(std::move(*event));
    return out;
  }

 private:
  boost::asio::io_context io_;
  FakePeerConnection pc_;
  std::shared_ptr<DataChannel> channel_;
};

TEST(ChannelEvents, AFloodOnALossyChannelKeepsOnlyTheNewestMessages) {
  for (const auto& options : {kLossy, kDropsWhenBehind}) {
    SCOPED_TRACE(options.drops_when_behind ? "drops when behind" : "partially reliable");
    UnreadChannel channel(options);
    constexpr std::uint32_t kSent = 100'000;
    for (std::uint32_t i = 0; i < kSent; ++i) channel.receive(numbered(i));

    const auto events = channel.drain();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<channel_event::Opened>(events[0]));
    EXPECT_TRUE(std::holds_alternative<channel_event::Dropped>(events[1]))
        << "one mark for them all";
    const std::size_t kept = events.size() - 2;
    EXPECT_LE(kept, 1024u) << "the remote side decides how much the agent holds";
    // The newest survive, in the order they came: only the latest pointer position matters.
    for (std::size_t k = 0; k < kept; ++k) {
      const auto& message = std::get<channel_event::Message>(events[2 + k]);
      EXPECT_EQ(number_of(message.data), kSent - kept + k);
    }
    EXPECT_TRUE(channel.pc().channels.front()->open) << "nothing is closed for it";
  }
}

TEST(ChannelEvents, AReliableChannelThatOverflowsEndsLoudlyAndIsClosedTowardsTheRemote) {
  UnreadChannel channel(kReliable);
  const std::size_t limit = channel_limits(kReliable).messages;
  for (std::uint32_t i = 0; i < limit + 10; ++i) channel.receive(numbered(i));

  const auto events = channel.drain();
  ASSERT_EQ(events.size(), 1 + limit + 2);
  for (std::size_t k = 0; k < limit; ++k) {
    EXPECT_EQ(number_of(std::get<channel_event::Message>(events[1 + k]).data), k);
  }
  // Not one message is skipped in silence: what could not be held ends the channel.
  EXPECT_EQ(events[1 + limit], DataChannelEvent(channel_event::Error{kChannelOverflowText}));
  EXPECT_EQ(events.back(), DataChannelEvent(channel_event::Closed{}));
  EXPECT_FALSE(channel.pc().channels.front()->open) << "the remote learns it too";
  channel.receive(numbered(0));
  EXPECT_TRUE(channel.drain().empty());
}

TEST(ChannelEvents, AReaderThatKeepsUpLosesNothing) {
  for (const auto& options : {kLossy, kReliable}) {
    UnreadChannel channel(options);
    std::uint32_t next = 0;
    std::size_t opened = 0;
    for (std::uint32_t i = 0; i < 100'000; ++i) {
      channel.receive(numbered(i));
      if (i % 500 != 499) continue;
      for (const auto& event : channel.drain()) {
        if (std::holds_alternative<channel_event::Opened>(event)) {
          ++opened;
        } else {
          ASSERT_EQ(number_of(std::get<channel_event::Message>(event).data), next++);
        }
      }
    }
    EXPECT_EQ(opened, 1u);
    EXPECT_EQ(next, 100'000u);
  }
}

// Bounds by count and by bytes, with small limits.
TEST(ChannelEvents, BoundsCountMessagesAndTheirBytesButNeverTheOtherEvents) {
  struct Case {
    const char* what;
    ChannelLimits limits;
    std::vector<std::size_t> sizes;  // messages pushed, numbered from 0
    std::vector<ChannelPush> pushed;
    std::vector<std::uint32_t> kept;
  };
  using P = ChannelPush;
  const ChannelLimits lossy{.messages = 3, .bytes = 250, .lossy = true};
  const ChannelLimits reliable{.messages = 3, .bytes = 250};
  const Case cases[] = {
      {"lossy, by count", lossy, {8, 8, 8, 8, 8},
       {P::queued, P::queued, P::queued, P::dropped, P::dropped}, {2, 3, 4}},
      {"lossy, by bytes", lossy, {100, 100, 100, 20},
       {P::queued, P::queued, P::dropped, P::queued}, {1, 2, 3}},
      {"lossy, one larger than the bound", lossy, {8, 300, 8},
       {P::queued, P::dropped, P::queued}, {0, 2}},
      {"reliable, by bytes", reliable, {100, 100, 100, 8},
       {P::queued, P::queued, P::overflowed, P::closed}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [sender, events] = make_channel_events(c.limits);
    std::vector<ChannelPush> pushed;
    for (std::uint32_t i = 0; i < c.sizes.size(); ++i) {
      pushed.push_back(sender.push(channel_event::Message{.data = numbered(i, c.sizes[i])}));
    }
    EXPECT_EQ(pushed, c.pushed);
    std::vector<std::uint32_t> kept;
    while (auto event = events.try_receive()) {
      if (auto* m = std::get_if<channel_event::Message>(&*event)) kept.push_back(number_of(m->data));
    }
    EXPECT_EQ(kept, c.kept);
  }

  // A full lossy channel still takes its open, error and close events, in their place.
  auto [sender, events] = make_channel_events(lossy);
  for (std::uint32_t i = 0; i < 3; ++i) sender.push(channel_event::Message{.data = numbered(i)});
  EXPECT_EQ(sender.push(channel_event::Error{"sctp"}), ChannelPush::queued);
  EXPECT_EQ(sender.push(channel_event::Message{.data = numbered(3)}), ChannelPush::dropped);
  EXPECT_EQ(sender.push(channel_event::Closed{}), ChannelPush::queued);
  std::vector<DataChannelEvent> got;
  while (auto event = events.try_receive()) got.push_back(std::move(*event));
  const std::vector<DataChannelEvent> want{channel_event::Dropped{},
                                           channel_event::Message{.data = numbered(1)},
                                           channel_event::Message{.data = numbered(2)},
                                           channel_event::Error{"sctp"},
                                           channel_event::Message{.data = numbered(3)},
                                           channel_event::Closed{}};
  EXPECT_EQ(got, want);
}

// Where a lossy channel dropped messages, its reader finds one Dropped in their place.
TEST(ChannelEvents, DropsLeaveOneMarkWhereTheDroppedMessagesWere) {
  struct Case {
    const char* what;
    std::vector<int> pushed;  // message numbers; -1: a Dropped from the stack; 999: too large
    std::vector<std::string> read;
  };
  const Case cases[] = {
      {"the oldest makes room", {0, 1, 2, 3}, {"D", "1", "2", "3"}},
      {"a run of them", {0, 1, 2, 3, 4, 5}, {"D", "3", "4", "5"}},
      {"one larger than the bound, in its own place", {0, 999, 2}, {"0", "D", "2"}},
      {"the stack's drops, one after another", {0, -1, -1, 1}, {"0", "D", "1"}},
      {"marks that meet become one", {0, 1, -1, 2, 3, 4}, {"D", "2", "3", "4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [sender, events] = make_channel_events({.messages = 3, .bytes = 250, .lossy = true});
    for (const int n : c.pushed) {
      if (n < 0) {
        sender.push(channel_event::Dropped{});
      } else {
        const std::size_t size = n == 999 ? 300 : 8;
        sender.push(channel_event::Message{.data = numbered(static_cast<std::uint32_t>(n), size)});
      }
    }
    std::vector<std::string> read;
    while (auto event = events.try_receive()) {
      const auto* m = std::get_if<channel_event::Message>(&*event);
      read.push_back(m != nullptr ? std::to_string(number_of(m->data)) : "D");
    }
    EXPECT_EQ(read, c.read);
  }
}

// What the stack holds before its callback: admitted while it fits the channel's bound, freed as
// it is delivered, paced where the channel says so; a reliable channel overflows once and takes
// nothing more. A lossy channel's drop is owed to the reader (Dropped) once what was admitted
// before it has been delivered: one for the drops since the last.
TEST(StackBacklog, AdmitsWhatFitsTheChannelsBoundAndFreesWhatIsDelivered) {
  using A = StackBacklog::Admit;
  struct Step {
    bool deliver;  // else admit
    std::size_t size;
    A admitted = A::taken;
    std::int64_t at_us = 0;
    bool due = false;  // drop_due() right after
  };
  struct Case {
    const char* what;
    ChannelLimits limits;
    std::vector<Step> steps;
  };
  const ChannelLimits lossy{.messages = 2, .bytes = 100, .lossy = true};
  const ChannelLimits reliable{.messages = 2, .bytes = 100};
  const Case cases[] = {
      {"lossy: the newcomer is dropped, and taken again once one is delivered", lossy,
       {{false, 10}, {false, 10}, {false, 10, A::dropped}, {true, 10}, {false, 10}}},
      // Two on their way at two drops: one Dropped, once both are delivered. Then one admitted
      // after a drop, still on its way, does not hold the drop back.
      {"lossy: a drop is due once what came before it is delivered", lossy,
       {{false, 1}, {false, 1}, {false, 1, A::dropped}, {false, 1, A::dropped}, {true, 1},
        {true, 1, A::taken, 0, true}, {false, 1}, {false, 1}, {false, 1, A::dropped}, {true, 1},
        {false, 1}, {true, 1, A::taken, 0, true}, {true, 1}}},
      {"lossy: by bytes", lossy, {{false, 60}, {false, 60, A::dropped}, {false, 40}}},
      {"empty messages count as a byte each", {.messages = 10, .bytes = 2, .lossy = true},
       {{false, 0}, {false, 1}, {false, 0, A::dropped}, {true, 0}, {false, 0}}},
      {"reliable: overflows once, then takes nothing though room comes back", reliable,
       {{false, 10}, {false, 10}, {false, 10, A::overflowed}, {true, 10}, {true, 10},
        {false, 10, A::dropped}}},
      // 1,000 a second in bursts of 2: a burst, then one a millisecond, however long the pause.
      // Nothing on its way at these drops: each is due at once.
      {"paced", {.messages = 2, .bytes = 100, .lossy = true, .per_second = 1000},
       {{false, 1, A::taken, 0}, {true, 1}, {false, 1, A::taken, 0}, {true, 1},
        {false, 1, A::dropped, 0, true}, {false, 1, A::dropped, 900, true},
        {false, 1, A::taken, 1000}, {true, 1}, {false, 1, A::dropped, 1000, true},
        {false, 1, A::taken, 60'000'000}, {true, 1}, {false, 1, A::taken, 60'000'000}, {true, 1},
        {false, 1, A::dropped, 60'000'000, true}}},
      {"reliable: past the pace it overflows", {.messages = 2, .bytes = 100, .per_second = 1000},
       {{false, 1, A::taken, 0}, {true, 1}, {false, 1, A::taken, 0}, {true, 1},
        {false, 1, A::overflowed, 0}, {false, 1, A::dropped, 60'000'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StackBacklog backlog(c.limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      if (step.deliver) {
        backlog.delivered(step.size);
      } else {
        EXPECT_EQ(backlog.admit(step.size, step.at_us), step.admitted) << "step " << i;
      }
      EXPECT_EQ(backlog.drop_due(), step.due) << "step " << i;
    }
  }
}

TEST(ChannelEvents, TheReaderWaitsForEventsAndSeesTheEndAfterThem) {
  boost::asio::io_context io;
  auto [sender, events] = make_channel_events(channel_limits(kReliable));
  auto first = async::testing::start(io, events.receive());
  async::run_until_idle(io);
  EXPECT_FALSE(first->done);
  std::thread([&sender] { sender.push(channel_event::Opened{}); }).join();
  async::run_until_idle(io);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(*first->value, DataChannelEvent(channel_event::Opened{}));

  // ready() takes nothing and, with nothing queued, waits: a wake-up left over from an event
  // already taken must not end the wait (a race over it would spin).
  sender.push(channel_event::Message{.data = {1}});
  ASSERT_TRUE(events.try_receive());
  auto ready = async::testing::start(io, events.ready());
  async::run_until_idle(io);
  EXPECT_FALSE(ready->done);
  sender.push(channel_event::Message{.data = {2}});
  async::run_until_idle(io);
  EXPECT_TRUE(ready->done);

  sender.close();
  auto second = async::testing::start(io, events.receive());
  auto third = async::testing::start(io, events.receive());
  async::run_until_idle(io);
  EXPECT_EQ(*second->value, DataChannelEvent(channel_event::Message{.data = {2}}));
  ASSERT_TRUE(third->done);
  EXPECT_EQ(*third->value, std::nullopt);
}

}  // namespace
}  // namespace crv::webrtc
