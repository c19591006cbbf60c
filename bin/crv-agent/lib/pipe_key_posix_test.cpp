// Permission bits of the pipe identity files on the Linux stand-in: the seed is the owner's
// alone, the published public key is readable by everyone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "crv-agent/lib/pipe_key.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(PipeKeyFiles, SeedIsPrivateAndPublicKeyIsReadableByAll) {
  testing::set_machine_mode_for_testing(true);
  TempHome program_data{"ProgramData"};
  const fs::path folder = program_data.path() / "Corvane";
  const fs::path pub = folder / kPublicFolder / kAgentPubFile;

  ASSERT_TRUE(load_or_create_pipe_key());
  EXPECT_EQ(mode_of(folder / kPipeKeyFile), 0600u);
  EXPECT_EQ(mode_of(folder / kPublicFolder), 0755u);
  EXPECT_EQ(mode_of(pub), 0644u);

  // A stale public key file is replaced by one with the public mode, whatever the old one had.
  ASSERT_TRUE(write_file_atomically(pub, "stale"));
  ASSERT_EQ(mode_of(pub), 0600u);
  ASSERT_TRUE(load_or_create_pipe_key());
  EXPECT_NE(read_file(pub)->value(), "stale");
  EXPECT_EQ(mode_of(pub), 0644u);
  testing::reset_machine_mode_for_testing();
}

}  // namespace
}  // namespace crv
