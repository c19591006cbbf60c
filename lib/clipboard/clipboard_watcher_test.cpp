#include "clipboard/clipboard_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/log.h"
#include "clipboard/memory_clipboard.h"
#include "clipboard/text_hash.h"

namespace crv::clipboard {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The warnings of one test, whichever thread logged them.
class WarnLog {
 public:
  WarnLog() {
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse("warn");
    subscriber->sink = std::make_unique<Sink>(*this);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~WarnLog() { log::swap_for_testing(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  struct Sink final : log::Sink {
    explicit Sink(WarnLog& l) : log(l) {}
    void write(std::string_view line) override {
      line = line.substr(line.find(' ') + 1);  // after the time
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(log.mutex_);
      log.lines_.emplace_back(line);
    }
    WarnLog& log;
  };
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<log::Subscriber> previous_;
};

// Steps of a scenario: what another program does, what the viewer sends, and the watcher's waits.
struct Copy {
  std::string text;
};
struct CopyNonText {};
struct Command {
  std::string text;
};
struct Timeout {};
struct Hold {
  bool held;
};
using Step = std::variant<Copy, CopyNonText, Command, Timeout, Hold>;

struct Scenario {
  const char* name;
  std::vector<Step> steps;            // "start" runs before the first step
  std::vector<std::string> reported;  // texts on the local-text queue, in order
  bool delayed_sequence = false;      // the sequence number of a set moves late
  std::optional<std::string> before;  // clipboard text present at start
};

std::vector<std::string> run(const Scenario& s, MemoryClipboard& clipboard) {
  auto [tx, rx] = async::make_queue<std::string>();
  clipboard.delay_sequence_after_set(s.delayed_sequence);
  if (s.before) clipboard.copy(*s.before);
  WatcherState state(clipboard, tx);
  state.start();
  for (const Step& step : s.steps) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Copy>) clipboard.copy(v.text);
          if constexpr (std::is_same_v<T, CopyNonText>) clipboard.copy_non_text();
          if constexpr (std::is_same_v<T, Hold>) clipboard.hold(v.held);
          if constexpr (std::is_same_v<T, Timeout>) {
            EXPECT_TRUE(state.on_timeout());
          }
          if constexpr (std::is_same_v<T, Command>) {
            EXPECT_TRUE(state.on_command(v.text));
          }
        },
        step);
  }
  std::vector<std::string> out;
  while (auto text = rx.try_receive()) out.push_back(std::move(*text));
  return out;
}

TEST(ClipboardWatcher, ReportsLocalChangesOnceAndNeverEchoesTheViewer) {
  const std::string max(kMaxTextBytes, 'm');
  const std::string over(kMaxTextBytes + 1, 'o');
  const Scenario scenarios[] = {
      {"text at start is not reported, a later change is",
       {Timeout{}, Copy{"after"}, Timeout{}},
       {"after"},
       false,
       "before"},
      {"a change back to the text at start is not reported",
       {Copy{"before"}, Timeout{}},
       {},
       false,
       "before"},
      {"same text twice reports once", {Copy{"a"}, Timeout{}, Copy{"a"}, Timeout{}}, {"a"}},
      {"a, b, a reports each",
       {Copy{"a"}, Timeout{}, Copy{"b"}, Timeout{}, Copy{"a"}, Timeout{}},
       {"a", "b", "a"}},
      {"changes between two waits: the last text counts", {Copy{"a"}, Copy{"b"}, Timeout{}}, {"b"}},
      {"no change, no read", {Timeout{}, Timeout{}}, {}},
      {"65,536 bytes are reported", {Copy{max}, Timeout{}}, {max}},
      {"65,537 bytes are not, and replace the last hash",
       {Copy{"a"}, Timeout{}, Copy{over}, Timeout{}, Copy{"a"}, Timeout{}},
       {"a", "a"}},
      {"an empty text is not reported, and replaces the last hash",
       {Copy{"a"}, Timeout{}, Copy{""}, Timeout{}, Copy{"a"}, Timeout{}},
       {"a", "a"}},
      {"a failed read keeps the last hash",
       {Copy{"a"}, Timeout{}, CopyNonText{}, Timeout{}, Copy{"a"}, Timeout{}},
       {"a"}},
      {"a read of a held clipboard is silent and the change is taken as handled",
       {Hold{true}, Copy{"a"}, Timeout{}, Hold{false}, Timeout{}},
       {}},
      {"the viewer's text is not echoed", {Command{"v"}, Timeout{}}, {}},
      {"nor when it holds a NUL, at which the clipboard cuts it, and is read back",
       {Command{std::string("v\0w", 3)}, Timeout{}, Timeout{}},
       {},
       true},
      {"nor when the sequence number moves only after the next wait",
       {Command{"v"}, Timeout{}, Timeout{}},
       {},
       true},
      {"a local copy after the viewer's text is reported",
       {Command{"v"}, Timeout{}, Copy{"w"}, Timeout{}},
       {"w"}},
      {"the viewer's text placed while held is still not echoed when copied later",
       {Hold{true}, Command{"v"}, Hold{false}, Copy{"v"}, Timeout{}},
       {}},
  };
  for (const auto& s : scenarios) {
    MemoryClipboard clipboard;
    EXPECT_THAT(run(s, clipboard), ElementsAreArray(s.reported)) << s.name;
  }
}

TEST(ClipboardWatcher, PlacesTheViewersTextsUpToTheLimit) {
  const struct {
    std::string text;
    std::optional<std::string> placed;  // what the clipboard then holds
  } cases[] = {
      {"hello", "hello"},
      {"", ""},  // an empty Unicode text
      {std::string(kMaxTextBytes, 'x'), std::string(kMaxTextBytes, 'x')},
      {std::string(kMaxTextBytes + 1, 'x'), std::nullopt},
      {std::string("v\0w", 3), "v"},  // what follows a NUL is not text: it would not read back
  };
  for (const auto& c : cases) {
    WarnLog log;
    MemoryClipboard clipboard;
    auto [tx, rx] = async::make_queue<std::string>();
    WatcherState state(clipboard, tx);
    state.start();
    EXPECT_TRUE(state.on_command(c.text));
    EXPECT_EQ(clipboard.text(), c.placed) << c.text.size();
    EXPECT_EQ(state.last_hash(), text_hash(c.placed.value_or(c.text))) << c.text.size();
    EXPECT_EQ(log.lines().size(), c.placed ? 0u : 1u) << c.text.size();
  }
}

TEST(ClipboardWatcher, AHeldClipboardFailsTheCommandWithAWarning) {
  WarnLog log;
  MemoryClipboard clipboard;
  auto [tx, rx] = async::make_queue<std::string>();
  WatcherState state(clipboard, tx);
  state.start();
  clipboard.hold(true);
  EXPECT_TRUE(state.on_command("v"));
  EXPECT_EQ(clipboard.text(), std::nullopt);
  EXPECT_THAT(log.lines(),
              ElementsAre(" WARN crv_clipboard: setting clipboard failed error=\"The native "
                          "clipboard is not accessible due to being held by another party.\""));
}

TEST(ClipboardWatcher, EndsWhenATextMeetsAClosedQueue) {
  MemoryClipboard clipboard;
  auto [tx, rx] = async::make_queue<std::string>();
  WatcherState state(clipboard, tx);
  state.start();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(state.on_timeout());  // nothing to report: goes on
  clipboard.copy("a");
  EXPECT_FALSE(state.on_timeout());
}

// A clipboard another program holds for as long as the test says: each placing waits until the
// test lets it through, and the texts that made it are kept in order.
class HeldClipboard final : public ClipboardBackend {
 public:
  std::uint32_t sequence_number() override { return inner_.sequence_number(); }
  Result<std::string> read_text() override { return inner_.read_text(); }
  Result<void> set_text(std::string_view text) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return passes_ > 0; });
    --passes_;
    --waiting_;
    // Long texts are kept short, so that a failure prints readably.
    placed_.push_back(text.size() <= 16 ? std::string(text)
                                        : std::string(text.substr(0, 4)) + "... (" +
                                              std::to_string(text.size()) + " bytes)");
    changed_.notify_all();
    return inner_.set_text(text);
  }

  // Waits until a placing is held here.
  void wait_for_a_held_placing() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void let_through(int n) {
    std::lock_guard lock(mutex_);
    passes_ += n;
    changed_.notify_all();
  }
  std::vector<std::string> placed() const {
    std::lock_guard lock(mutex_);
    return placed_;
  }

 private:
  MemoryClipboard inner_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int passes_ = 0;
  std::vector<std::string> placed_;
};

// While the clipboard is held, the viewer's texts do not pile up: a text waiting to be placed
// is replaced by a newer one, and only the newest is placed once the clipboard is free again.
TEST(ClipboardWatcher, AWaitingTextIsReplacedByANewerOne) {
  auto clipboard = std::make_shared<HeldClipboard>();
  auto [tx, rx] = async::make_queue<std::string>();
  auto watcher = start_clipboard_watcher(std::move(tx), clipboard);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().chain();

  watcher->commands().send({"first"});
  clipboard->wait_for_a_held_placing();
  for (int i = 0; i < 100; ++i) {
    watcher->commands().send({std::string(kMaxTextBytes, static_cast<char>('a' + i % 26))});
  }
  watcher->commands().send({"newest"});
  clipboard->let_through(1'000);
  for (int i = 0; i < 500 && clipboard->placed().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  { auto done = std::move(*watcher); }  // joins the thread: nothing else is placed after this

  EXPECT_THAT(clipboard->placed(), ElementsAre("first", "newest"));
}

// The thread: texts flow both ways, and dropping the command sender ends it without waiting for
// the poll interval to pass.
TEST(ClipboardWatcher, ThreadReportsChangesAndEndsWhenTheCommandsClose) {
  auto clipboard = std::make_shared<MemoryClipboard>();
  clipboard->copy("before");
  auto [tx, rx] = async::make_queue<std::string>();
  auto watcher = start_clipboard_watcher(std::move(tx), clipboard);
  ASSERT_TRUE(watcher.has_value()) << watcher.error().chain();

  watcher->commands().send({"from viewer"});
  for (int i = 0; i < 500 && clipboard->set_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(clipboard->text(), "from viewer");
  clipboard->copy("local");
  std::expected<std::string, async::RecvError> got = std::unexpected(async::RecvError::empty);
  for (int i = 0; i < 500 && !got; ++i) {
    std::this_thread::sleep_for(10ms);
    got = rx.try_receive();
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "local");  // the first report: the viewer's text was not echoed

  // The destructor's join returns once the thread has seen the commands close; the thread's end
  // closes the local-text queue. The join runs on a thread of its own so that a watcher that
  // never ends fails the test instead of hanging it; the limit is far beyond any poll interval.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> end = ended->get_future();
  std::thread([done = std::move(*watcher), ended]() mutable {
    { auto gone = std::move(done); }
    ended->set_value();
  }).detach();
  ASSERT_EQ(end.wait_for(30s), std::future_status::ready) << "the watcher thread did not end";
  EXPECT_EQ(rx.try_receive().error(), async::RecvError::closed);
}

}  // namespace
}  // namespace crv::clipboard
