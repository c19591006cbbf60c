#include "crv-agent/lib/pipe_key.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/base64.h"
#include "base/data_folder.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

namespace fs = std::filesystem;

class PipeKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_machine_mode_for_testing(true);
    ASSERT_TRUE(ensure_data_folder());
  }
  void TearDown() override { testing::reset_machine_mode_for_testing(); }

  fs::path folder() const { return program_data_.path() / "Corvane"; }
  fs::path key_file() const { return folder() / kPipeKeyFile; }
  fs::path pub_file() const { return folder() / kPublicFolder / kAgentPubFile; }
  std::string read(const fs::path& p) const { return read_file(p).value().value_or("<none>"); }
  void write(const fs::path& p, const std::string& bytes) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The files agree with the key: the seed in "pipe-key", its public key in "agent.pub".
  void expect_files_hold(const crypto::Ed25519KeyPair& key) const {
    EXPECT_EQ(read(key_file()), std::string(crypto::as_bytes(key.seed())));
    EXPECT_EQ(read(pub_file()), base64_encode(crypto::as_bytes(key.public_key())));
    EXPECT_EQ(read(pub_file()).size(), 44u);
  }

  TempHome program_data_{"ProgramData"};
};

TEST_F(PipeKeyTest, MakesAKeyOnceAndThenLeavesTheFilesAlone) {
  auto first = load_or_create_pipe_key();
  ASSERT_TRUE(first) << first.error().chain();
  expect_files_hold(*first);

  // Whole seconds: Windows keeps file times in 100 ns steps.
  const auto old = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
                   std::chrono::hours(24);
  fs::last_write_time(key_file(), old);
  fs::last_write_time(pub_file(), old);
  auto second = load_or_create_pipe_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
  EXPECT_EQ(fs::last_write_time(key_file()), old);
  EXPECT_EQ(fs::last_write_time(pub_file()), old);
}

TEST_F(PipeKeyTest, ReplacesWhatCannotBeUsed) {
  const crypto::Ed25519Seed kept{7, 7, 7};
  struct Case {
    const char* name;
    std::string stored_seed;
    std::string stored_pub;
    bool seed_kept;
  };
  const Case cases[] = {
      {"31-byte key", std::string(31, 'k'), "", false},
      {"33-byte key", std::string(33, 'k'), "", false},
      {"stale agent.pub", std::string(crypto::as_bytes(kept)), "AAAA", true},
      {"agent.pub with a line end", std::string(crypto::as_bytes(kept)),
       base64_encode(crypto::as_bytes(crypto::Ed25519KeyPair::from_seed(kept).public_key())) + "\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(key_file(), c.stored_seed);
    if (!c.stored_pub.empty()) write(pub_file(), c.stored_pub);
    auto key = load_or_create_pipe_key();
    ASSERT_TRUE(key) << key.error().chain();
    EXPECT_EQ(key->seed() == kept, c.seed_kept);
    expect_files_hold(*key);
  }
}

TEST_F(PipeKeyTest, WriteFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"pipe-key is a folder", [this] { fs::create_directories(key_file() / "x"); },
       "saving the pipe key"},
      {"public is a file", [this] { write(folder() / kPublicFolder, "x"); },
       "publishing the pipe key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto key = load_or_create_pipe_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.error);
    fs::remove_all(key_file());
    fs::remove_all(folder() / kPublicFolder);
  }
}

}  // namespace
}  // namespace crv
