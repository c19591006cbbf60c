/*
 * Tests the formatter against golden lines, the filter's directive rules, a subscriber swapped in
 * for one test, and log file rotation. Each subscriber test restores the previous subscriber with
 * swap_for_testing, and the file tests work in a fresh temporary folder that is removed
 * afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log_file.h"

namespace crv::log {
namespace {

using namespace std::chrono;

// A fixed instant with a 123456-microsecond fraction, so the golden stamps check all six fraction
// digits.
const system_clock::time_point kWhen = system_clock::time_point(seconds(1'797'241'039)) + microseconds(123'456);

TEST(LogFormat, GoldenLines) {
  EXPECT_EQ(format_line(kWhen, Level::Info, "crv_agent", "crv-agent starting",
                        {{"version", "0.1.7"}, {"mode", "device"}, {"machine", false},
                         {"dev_tickets", true}},
                        false),
            "2026-12-14T09:37:19.123456Z  INFO crv_agent: crv-agent starting version=\"0.1.7\" "
            "mode=\"device\" machine=false dev_tickets=true");
  // Covers the non-string kinds: a Seconds field ends in 's', an unsigned and a negative integer
  // print plainly, and a double keeps its fraction.
  EXPECT_EQ(format_line(kWhen, Level::Warn, "crv_agent", "signaling connection lost",
                        {{"retry_in", Seconds(seconds(30))}, {"kbps", 2500u}, {"pid", -1},
                         {"fps", 30.5}},
                        false),
            "2026-12-14T09:37:19.123456Z  WARN crv_agent: signaling connection lost retry_in=30s "
            "kbps=2500 pid=-1 fps=30.5");
  // The quotes and the newline inside a string value come out escaped, so the event stays on one
  // line.
  EXPECT_EQ(format_line(kWhen, Level::Error, "crv_agent", "agent failed",
                        {{"error", "a \"quoted\"\nline"}}, false),
            "2026-12-14T09:37:19.123456Z ERROR crv_agent: agent failed error=\"a \\\"quoted\\\"\\nline\"");
  EXPECT_EQ(format_line(kWhen, Level::Debug, "crv_agent::media", "m", {}, false),
            "2026-12-14T09:37:19.123456Z DEBUG crv_agent::media: m");
}

TEST(LogFormat, ColourOnlyWhenAsked) {
  const auto coloured = format_line(kWhen, Level::Info, "t", "m", {{"a", 1}}, true);
  // With colour, the level is wrapped in its sequence and a reset; without colour, no escape byte
  // appears at all.
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_EQ(format_line(kWhen, Level::Info, "t", "m", {{"a", 1}}, false).find('\x1b'),
            std::string::npos);
}

TEST(LogFilter, DirectivesAndDefaults) {
  const auto agent = Filter::parse(kAgentFilter);
  ASSERT_TRUE(agent);
  EXPECT_TRUE(agent->allows(Level::Warn, "crv_agent::session"));
  EXPECT_TRUE(agent->allows(Level::Info, "crv_agent"));
  EXPECT_FALSE(agent->allows(Level::Debug, "crv_agent"));
  EXPECT_FALSE(agent->allows(Level::Warn, "crv_webrtc::dtls"));
  EXPECT_TRUE(agent->allows(Level::Error, "crv_webrtc::dtls"));
  EXPECT_TRUE(agent->allows(Level::Warn, "crv_webrtc::dtlsx"));  // not a sub-target

  const auto custom = Filter::parse("warn, crv_agent::media=debug");
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->allows(Level::Debug, "crv_agent::media"));
  EXPECT_FALSE(custom->allows(Level::Info, "crv_agent"));

  // Each is rejected: an empty list, an unknown level after '=', an empty target, and a target
  // containing a space.
  for (const char* bad : {"", "a=loud", "info,b=x", "=info", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(std::string* out) : out_(out) {}
  void write(std::string_view line) override { *out_ += line; }

 private:
  std::string* out_;
};

TEST(LogSubscriber, FiltersAndWritesWholeLines) {
  std::string lines;
  auto sub = std::make_shared<Subscriber>();
  sub->filter = *Filter::parse(kAgentFilter);
  sub->sink = std::make_unique<CaptureSink>(&lines);
  // A fixed clock makes the stamp predictable; the debug event and the DTLS warning are filtered
  // out, so only one line, with its line end, is captured.
  sub->now = [] { return kWhen; };
  auto previous = swap_for_testing(sub);
  info("crv_agent", "shown", {{"n", 1}});
  debug("crv_agent", "hidden");
  warn("crv_webrtc::dtls", "hidden");
  swap_for_testing(previous);
  EXPECT_EQ(lines, "2026-12-14T09:37:19.123456Z  INFO crv_agent: shown n=1\n");
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the run's random seed and the test's name, so neither tests nor runs
    // share a folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("crv-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Each call opens the file as one run would, writes a line, and closes the file when the sink
  // goes out of scope.
  void run_writing(const std::string& line) {
    auto sink = open_log_file(dir_ / "logs", "agent");
    ASSERT_TRUE(sink) << sink.error().chain();
    (*sink)->write(line);
  }

  std::filesystem::path dir_;
};

// Only one previous generation survives: the third run moves "second" into the old file, and
// "first" is gone.
TEST_F(LogFileTest, KeepsOnePreviousGeneration) {
  run_writing("first\n");
  run_writing("second\n");
  EXPECT_EQ(read(dir_ / "logs" / "agent.log"), "second\n");
  EXPECT_EQ(read(dir_ / "logs" / "agent.old.log"), "first\n");
  run_writing("third\n");
  EXPECT_EQ(read(dir_ / "logs" / "agent.log"), "third\n");
  EXPECT_EQ(read(dir_ / "logs" / "agent.old.log"), "second\n");
}

TEST_F(LogFileTest, FolderOccupiedByAFileFails) {
  std::filesystem::create_directories(dir_);
  // A plain file at the folder's path makes folder creation fail, so open_log_file returns an
  // error.
  std::ofstream(dir_ / "logs") << "not a folder";
  EXPECT_FALSE(open_log_file(dir_ / "logs", "agent"));
}

}  // namespace
}  // namespace crv::log
