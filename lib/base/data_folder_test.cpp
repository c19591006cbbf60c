/*
 * Tests how the data folder is resolved and created for each scope, and how the pipe suffix is
 * built from USERNAME. Each test points the environment variables at a fresh temporary root
 * through ScopedEnv, which puts the previous value back when it goes out of scope. Setting the
 * variables goes through set_env_for_test, whose definition depends on the platform.
 */
#include "base/data_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/strings.h"

namespace crv {

// Sets (value not null) or removes an environment variable; data_folder_<platform>_test.cpp.
void set_env_for_test(const char* name, const char* value);

namespace {

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is read before the overwrite; nullopt when unset, so the destructor removes the
  // variable again.
  ScopedEnv(const char* name, const char* value) : name_(name), old_(env_var(name)) {
    set_env_for_test(name, value);
  }
  ~ScopedEnv() { set_env_for_test(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("crv-data-" + to_hex(crypto::as_bytes(crypto::random_array<6>())));
    std::filesystem::create_directory(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root(const char* below = "") const { return path_utf8(root_ / below); }

  std::filesystem::path root_;
};

TEST_F(DataFolder, PerUserCreatesMissingParents) {
  // The value string is a temporary, but it is only read by the constructor's call, which copies
  // it into the environment.
  ScopedEnv local("LOCALAPPDATA", root("a/b").c_str());
  const auto folder = ensure_data_folder(false);
  ASSERT_TRUE(folder.has_value()) << folder.error().chain();
  // The per-user scope creates both missing parents "a" and "b" as well as "Corvane".
  EXPECT_EQ(*folder, root_ / "a/b" / "Corvane");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

TEST_F(DataFolder, MissingVariableNamesIt) {
  for (const auto& [machine, variable] :
       {std::pair{false, "LOCALAPPDATA"}, std::pair{true, "ProgramData"}}) {
    ScopedEnv unset(variable, nullptr);
    const std::string expected = std::string(variable) + " is not set";
    ASSERT_FALSE(data_folder(machine).has_value());
    EXPECT_EQ(data_folder(machine).error().text(), expected);
    ASSERT_FALSE(ensure_data_folder(machine).has_value());
    EXPECT_EQ(ensure_data_folder(machine).error().text(), expected);
  }
}

TEST_F(DataFolder, AnExistingFileSatisfiesEitherScope) {
  // A regular file named Corvane counts as existing. The machine scope skips the DACL step because
  // the path is not a directory, so both scopes succeed.
  std::ofstream(root_ / "Corvane") << "not a folder";
  ScopedEnv local("LOCALAPPDATA", root().c_str());
  ScopedEnv program_data("ProgramData", root().c_str());
  for (const bool machine : {false, true}) {
    const auto folder = ensure_data_folder(machine);
    ASSERT_TRUE(folder.has_value()) << folder.error().chain();
    EXPECT_TRUE(std::filesystem::is_regular_file(*folder));
  }
}

TEST_F(DataFolder, MachineScopeCreatesOneLevelOnly) {
  {
    ScopedEnv program_data("ProgramData", root().c_str());
    const auto folder = ensure_data_folder(true);
    ASSERT_TRUE(folder.has_value()) << folder.error().chain();
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "Corvane"));
    // Made once, then found.
    EXPECT_TRUE(ensure_data_folder(true).has_value());
  }
  // The parent "missing" does not exist, and machine scope creates only the last component.
  ScopedEnv program_data("ProgramData", root("missing").c_str());
  const auto folder = ensure_data_folder(true);
  ASSERT_FALSE(folder.has_value());
  // The message is the context added by ensure_data_folder; the OS error is kept as its cause.
  EXPECT_EQ(folder.error().message(), "creating " + path_utf8(root_ / "missing" / "Corvane"));
  ASSERT_NE(folder.error().cause(), nullptr);
  EXPECT_TRUE(folder.error().cause()->os_code().has_value());
}

TEST(PipeUserSuffix, SanitisesTheUserName) {
  const struct {
    const char* username;
    const char* suffix;
  } cases[] = {
      {nullptr, "default"},
      {"alice-1", "alice-1"},
      {"J\xc3\xbcrgen O'Neil", "J_rgen_O_Neil"},
      {"a.b_c\xf0\x9f\x98\x80", "a_b_c_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username ? c.username : "(unset)");
    ScopedEnv user("USERNAME", c.username);
    EXPECT_EQ(pipe_user_suffix(), c.suffix);
  }
}

}  // namespace
}  // namespace crv
