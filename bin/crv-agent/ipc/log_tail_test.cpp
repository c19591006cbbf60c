/*
 * Tests read_log_tail and utf8_lossy against files written into a fresh temporary folder. The
 * fixture makes a randomly named folder for each test and removes it afterwards, ignoring errors.
 * Each case rewrites the same file name, so the cases run in order on that one name.
 */
#include "crv-agent/ipc/log_tail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace crv::ipc {
namespace {

class LogTailTest : public ::testing::Test {
 protected:
  LogTailTest() {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() /
              ("crv-log-tail-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(folder_);
  }
  ~LogTailTest() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  // Truncates and rewrites the file each time, so one case's bytes never leak into the next.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path folder_;
};

TEST_F(LogTailTest, TheTailStartsAtTheFirstWholeLine) {
  struct Case {
    const char* name;
    std::string file;
    std::uint64_t size;
    std::string tail;
  };
  const Case cases[] = {
      {"shorter than the size: whole", std::string(100, 'a'), 16'384, std::string(100, 'a')},
      {"exactly the size: whole", "one\ntwo\n", 8, "one\ntwo\n"},
      {"cut: from the next line", "first line\nsecond\nthird\n", 15, "second\nthird\n"},
      {"cut without a line feed: as read", "abcdefghij", 4, "ghij"},
      {"cut inside a character", "x\xC3\xA9y", 2, "\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    write("agent.log", c.file);
    EXPECT_EQ(read_log_tail(folder_, c.size, "agent.log"), c.tail) << c.name;
  }
  // A missing file in an existing folder and a missing folder both give an empty string rather
  // than an error.
  EXPECT_EQ(read_log_tail(folder_, 100, "service.log"), "");
  EXPECT_EQ(read_log_tail(folder_ / "missing", 100, "agent.log"), "");
}

TEST(Utf8LossyTest, EachInvalidSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  // A truncated but well-started sequence is one replacement. A lead whose first continuation byte
  // is out of range leaves each following byte to be replaced on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3\x28", r + "("},
      {"\xE2\x82", r},                  // cut short: one replacement
      {"\xE0\x80\x80", r + r + r},      // overlong: each byte
      {"\xED\xA0\x80", r + r + r},      // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

}  // namespace
}  // namespace crv::ipc
