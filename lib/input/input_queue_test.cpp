#include "input/input_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::input {
namespace {

std::string show_item(const InputQueueItem& item) {
  if (std::holds_alternative<Recheck>(item)) return "recheck";
  if (std::holds_alternative<QueueEnded>(item)) return "end";
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, PointerMove>) {
          return "move " + std::to_string(e.x);
        } else if constexpr (std::is_same_v<E, PointerButton>) {
          return "button " + std::to_string(e.button) + (e.down ? " down" : " up");
        } else if constexpr (std::is_same_v<E, Key>) {
          return "key " + std::to_string(e.scancode) + (e.down ? " down" : " up");
        } else if constexpr (std::is_same_v<E, Scroll>) {
          return "scroll";
        } else if constexpr (std::is_same_v<E, TextInput>) {
          return "text " + e.text;
        } else if constexpr (std::is_same_v<E, ReleaseHeld>) {
          return "release all";
        } else {
          return "geometry " + std::to_string(e.rect.width);
        }
      },
      std::get<InputEvent>(item));
}

std::vector<std::string> drain_queue(InputReceiver& receiver) {
  std::vector<std::string> out;
  while (auto item = receiver.try_receive()) {
    out.push_back(show_item(*item));
    if (std::holds_alternative<QueueEnded>(*item)) break;
  }
  return out;
}

TEST(InputQueue, MovesInARowKeepOnlyTheNewestPosition) {
  auto [sender, receiver] = make_input_queue(8);
  for (const InputEvent& e : std::vector<InputEvent>{
           PointerMove{1, 0}, PointerMove{2, 0}, PointerButton{0, true, 2, 0}, PointerMove{3, 0},
           PointerMove{4, 0}, Key{30, false, true}, PointerMove{5, 0}}) {
    EXPECT_TRUE(sender.send(e));
  }
  EXPECT_EQ(drain_queue(receiver), (std::vector<std::string>{"move 2", "button 0 down", "move 4",
                                                             "key 30 down", "move 5"}));
  // A flood of moves holds one slot, whatever its length.
  for (std::uint32_t i = 0; i < 100000; ++i) sender.send(PointerMove{i, 0});
  EXPECT_EQ(drain_queue(receiver), (std::vector<std::string>{"move 99999"}));
}

TEST(InputQueue, ThePastCapacityExcessIsDroppedButNoReleaseIsLost) {
  auto [sender, receiver] = make_input_queue(3);
  struct Step {
    InputEvent event;
    bool taken;
  };
  const Step steps[] = {
      {Key{30, false, true}, true},
      {PointerButton{0, true, 0, 0}, true},
      {Scroll{0, 120}, true},         // full now
      {Key{31, false, true}, false},  // the viewer's excess
      {PointerMove{9, 9}, false},
      {TextInput{"x"}, false},
      {Key{30, false, false}, true},  // a release goes past the capacity
      {PointerButton{0, false, 0, 0}, true},
      {Key{30, false, false}, true},  // a repeat adds nothing: merged into the first
      {PointerButton{0, false, 5, 5}, true},
      {Key{30, true, false}, true},               // another key (extended) is another release
      {MonitorGeometry{{0, 0, 640, 480}}, true},  // the agent's own
      {ReleaseHeld{}, true},                      // the agent's own too
      {ReleaseHeld{}, true},                      // merged into the one before
  };
  for (const Step& s : steps) EXPECT_EQ(sender.send(s.event), s.taken) << s.event.index();
  EXPECT_EQ(drain_queue(receiver),
            (std::vector<std::string>{"key 30 down", "button 0 down", "scroll", "key 30 up",
                                      "button 0 up", "key 30 up", "geometry 640", "release all"}));
  EXPECT_EQ(receiver.take_dropped(), 3u);
  EXPECT_EQ(receiver.take_dropped(), 0u);

  // With room again, a press is queued, so its release counts anew.
  EXPECT_TRUE(sender.send(Key{30, false, true}));
  EXPECT_TRUE(sender.send(Scroll{}));
  EXPECT_TRUE(sender.send(Scroll{}));
  EXPECT_TRUE(sender.send(Key{30, false, false}));
  EXPECT_TRUE(sender.send(Key{30, false, false}));  // merged
  EXPECT_EQ(drain_queue(receiver),
            (std::vector<std::string>{"key 30 down", "scroll", "scroll", "key 30 up"}));
}

TEST(InputQueue, ARecheckComesFirstAndDiscardingKeepsTheMonitor) {
  auto [sender, receiver] = make_input_queue(8);
  sender.send(Key{30, false, true});
  sender.send(MonitorGeometry{{0, 0, 800, 600}});
  sender.send(TextInput{"abc"});
  sender.send(ReleaseHeld{});  // the worker lets go after discarding anyway
  sender.recheck();
  sender.recheck();  // one look covers both
  EXPECT_EQ(show_item(receiver.receive()), "recheck");
  receiver.discard_viewer_input();
  EXPECT_EQ(drain_queue(receiver), (std::vector<std::string>{"geometry 800"}));
}

TEST(InputQueue, ItEndsOnceClosedAndDrainedOrAtOnceWhenShut) {
  {
    auto [sender, receiver] = make_input_queue(8);
    InputSender copy = sender;
    sender.send(Key{1, false, true});
    sender.close();
    EXPECT_EQ(drain_queue(receiver), (std::vector<std::string>{"key 1 down"}))
        << "a sender is left";
    copy.send(Key{2, false, true});
    copy.close();
    EXPECT_EQ(drain_queue(receiver), (std::vector<std::string>{"key 2 down", "end"}));
  }
  {
    auto [sender, receiver] = make_input_queue(8);
    InputSender task = sender;
    task.send(Key{1, false, true});
    sender.recheck();
    sender.shut();
    EXPECT_FALSE(task.send(Key{1, false, false})) << "refused once shut";
    EXPECT_EQ(drain_queue(receiver), (std::vector<std::string>{"end"}));
    EXPECT_EQ(show_item(receiver.receive()), "end") << "and it stays ended";
  }
  {
    auto [sender, receiver] = make_input_queue(8);
    { InputReceiver gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(Key{1, false, true}));
  }
}

}  // namespace
}  // namespace crv::input
