/*
 * Exercises the file helpers in a fresh random folder for each test. It covers round trips of
 * text, binary, empty and large contents, missing files and failed writes, and after each step
 * checks that only the expected names remain in the folder.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace crv {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws make the folder name unlikely to collide across runs.
    dir_ = fs::temp_directory_path() / ("crv-files-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Names in the folder, to see that no temporary file was left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(path_utf8(e.path().filename()));
    // Sorted so the comparison does not depend on the order of the directory listing.
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(FilesTest, WritesAndReplacesWholeFiles) {
  const auto path = dir_ / utf8_path("state \xc3\xa9\xe2\x82\xac.json");  // "é€": UTF-16 on Windows
  ASSERT_TRUE(write_file_atomically(path, "first"));
  // The length is given explicitly because the bytes contain a NUL, which a C string would cut
  // off.
  ASSERT_TRUE(write_file_atomically(path, std::string("second\0\r\n", 9)));
  const auto read = read_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value(), std::string("second\0\r\n", 9));
  EXPECT_EQ(entries(), std::vector<std::string>{"state \xc3\xa9\xe2\x82\xac.json"});
}

TEST_F(FilesTest, EmptyAndLargeFiles) {
  // 3 × 16384 + 17 = 49169 bytes, which takes three full 16384-byte reads and then a 17-byte read
  // before end of file.
  const std::string large(3 * 16384 + 17, 'x');
  for (const std::string& bytes : {std::string(), large}) {
    ASSERT_TRUE(write_file_atomically(dir_ / "f", bytes));
    // The empty file reads back as an empty string, not as nullopt.
    EXPECT_EQ(read_file(dir_ / "f")->value(), bytes);
  }
}

TEST_F(FilesTest, MissingFileReadsAsNothing) {
  // The second path also lacks its folder, which both platforms treat as a missing file rather
  // than an error.
  for (const auto& path : {dir_ / "absent", dir_ / "no-folder" / "absent"}) {
    const auto read = read_file(path);
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_FALSE(read->has_value());
  }
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // A folder in the way: the temporary file is written, the rename fails.
  fs::create_directory(dir_ / "taken");
  const auto failed = write_file_atomically(dir_ / "taken", "new");
  ASSERT_FALSE(failed);
  // The failure carries the OS code of the rename.
  EXPECT_TRUE(failed.error().os_code());
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  // Only the directory remains, so the temporary was removed after the rename failed.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});

  // A missing folder: nothing can be created at all.
  EXPECT_FALSE(write_file_atomically(dir_ / "missing" / "f", "new"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, ReplaceFileMovesOverAnExistingFile) {
  ASSERT_TRUE(write_file_atomically(dir_ / "a", "A"));
  ASSERT_TRUE(write_file_atomically(dir_ / "b", "B"));
  // After the move only b exists, and it holds a's bytes.
  ASSERT_TRUE(replace_file(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(read_file(dir_ / "b")->value(), "A");
  EXPECT_EQ(entries(), std::vector<std::string>{"b"});
  EXPECT_FALSE(replace_file(dir_ / "a", dir_ / "b"));  // the source is gone
}

}  // namespace
}  // namespace crv
