/*
 * Tests install_update end to end against a TestHttpServer that serves a signed manifest and the
 * installer file, with machine mode forced on and the installer start replaced by a recorder.
 * InstallFixture builds the manifest from its fields, runs one install and reads back what the
 * updates folder holds. The cases cover a verified start, refused downloads and the part file each
 * leaves behind, a body that runs past its announced size, one install at a time, a failed start,
 * the second check in hold_checked_installer, and refusal outside machine mode.
 */
#include "crv-agent/update/update_install.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/machine_mode.h"
#include "crv-agent/api/test_http_server.h"
#include "crv-agent/update/update_test_support.h"

namespace crv {
namespace {

// The arguments of one call to the start hook.
struct Started {
  std::filesystem::path installer;
  std::filesystem::path folder;
};

// A machine-mode install against a scripted server: the manifest announces `announced` (size and
// digest of `content` unless overridden), the file route answers `download_status` with `served`.
struct InstallFixture {
  std::string content = "installer bytes";
  // Members are initialised in declaration order, so served, size and sha256 derive from the
  // default content. Changing content later does not update them, which is why the large-body test
  // sets them again.
  std::string served = content;
  std::uint64_t size = content.size();
  std::string sha256 = crypto::sha256_hex(content);
  unsigned download_status = 200;
  std::string version = "0.1.8";
  // Default-constructed, which the start hook hands back as a successful start.
  Result<void> start_result;

  TempFolder data;
  // Another fixture's data folder instead of this one's own.
  std::optional<std::filesystem::path> shared_data;
  // Called on the server's thread before the installer's bytes are answered.
  std::function<void()> on_download;
  std::vector<Started> started;

  // Each run starts its own server, so two fixtures never share routes.
  Result<Manifest> run() {
    const std::string manifest = Json{
        {"product", "desktop"},
        {"version", version},
        {"file", "setup.exe"},
        {"sha256", sha256},
        {"size", size}}.dump();
    TestHttpServer server([&](const RecordedRequest& r) {
      if (r.target == "/v1/updates/desktop") {
        // The manifest is signed with the test key that test_update_key_set trusts.
        return TestReply{json_response(200, test_signed_manifest(manifest))};
      }
      if (r.target == "/v1/updates/desktop/files/setup.exe") {
        // Runs on the server thread before the file is answered, which lets a test hold an install
        // in the middle of its download.
        if (on_download) on_download();
        return TestReply{http_response(download_status, served)};
      }
      return TestReply{http_response(404, "")};
    });
    InstallSettings settings;
    settings.update.key_set = test_update_key_set();
    settings.data_folder = [this]() -> Result<std::filesystem::path> {
      // shared_data lets a second fixture use the first fixture's folder, so both would write the
      // same part file.
      return shared_data.value_or(data.path());
    };
    settings.start = [this](const std::filesystem::path& installer,
                            const std::filesystem::path& folder) -> Result<void> {
      started.push_back({installer, folder});
      return start_result;
    };
    // The URL ends in '/', which trim_api_base removes before the paths are appended.
    return install_update(server.url("/"), settings);
  }

  [[nodiscard]] std::filesystem::path updates() const {
    return shared_data.value_or(data.path()) / "updates";
  }
  [[nodiscard]] std::optional<std::string> file(std::string_view name) const {
    return *read_file(updates() / name);
  }
};

class UpdateInstall : public ::testing::Test {
 protected:
  // install_update refuses outside machine mode, so every test in this fixture forces it on.
  void SetUp() override { testing::set_machine_mode_for_testing(true); }
  void TearDown() override { testing::reset_machine_mode_for_testing(); }
};

TEST_F(UpdateInstall, VerifiedInstallerIsStartedFromTheUpdatesFolder) {
  InstallFixture f;
  // An upper-case digest checks the case-insensitive comparison, and the older file already at
  // setup.exe checks that it is replaced.
  f.sha256 = "";
  for (char c : crypto::sha256_hex(f.content)) f.sha256 += static_cast<char>(std::toupper(c));
  std::filesystem::create_directories(f.updates());
  std::ofstream(f.updates() / "setup.exe") << "an older download";

  const auto r = f.run();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->version, "0.1.8");
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].installer, f.updates() / "setup.exe");
  EXPECT_EQ(f.started[0].folder, f.updates());
  EXPECT_EQ(f.file("setup.exe"), f.content);
  EXPECT_EQ(f.file("setup.exe.part"), std::nullopt);
}

TEST_F(UpdateInstall, RefusedDownloads) {
  struct Case {
    std::string what;
    std::function<void(InstallFixture&)> setup;
    std::string want;
    std::optional<std::string> part_left;  // nullopt: no part file
  };
  // Longer: announced size 14 against 15 served, so the only piece overflows; the part file was
  // created on the 200 and stays empty (""). Shorter: announced 16 against 15 read, so the size
  // check deletes the part file. 404: wants_body refuses, so no part file is ever made. 0.1.7: the
  // check finds it not newer than the running version.
  const Case cases[] = {
      {"one byte longer than announced", [](auto& f) { f.size -= 1; },
       "the update is larger than announced", ""},
      {"one byte shorter than announced", [](auto& f) { f.size += 1; },
       "the downloaded update does not match its manifest", std::nullopt},
      {"other digest", [](auto& f) { f.sha256 = crypto::sha256_hex("other"); },
       "the downloaded update does not match its manifest", std::nullopt},
      {"download answered 404", [](auto& f) { f.download_status = 404; },
       "downloading the update failed (HTTP 404)", std::nullopt},
      {"no newer version", [](auto& f) { f.version = "0.1.7"; }, "No update is available",
       std::nullopt},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    c.setup(f);
    const auto r = f.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
    EXPECT_TRUE(f.started.empty()) << c.what;
    EXPECT_EQ(f.file("setup.exe"), std::nullopt) << c.what;
    EXPECT_EQ(f.file("setup.exe.part"), c.part_left) << c.what;
  }
}

// Content is 3 × 262144 + 17 = 786449 bytes and 786450 are served. Pieces arrive at up to
// kUpdateReadBuffer each, and the piece that crosses 786449 is refused before it is written. The
// part file therefore holds a prefix whose length depends on how the reads fell, hence EXPECT_LE.
TEST_F(UpdateInstall, LargeBodyStreamsAndStopsOneByteAfterTheAnnouncedSize) {
  InstallFixture f;
  f.content = std::string(3 * kUpdateReadBuffer + 17, 'x');
  f.served = f.content + "y";
  f.size = f.content.size();
  f.sha256 = crypto::sha256_hex(f.content);
  const auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the update is larger than announced");
  // What the reads before the one that went past the size brought is kept.
  const auto part = f.file("setup.exe.part");
  ASSERT_TRUE(part);
  EXPECT_LE(part->size(), f.content.size());
  EXPECT_EQ(*part, f.content.substr(0, part->size()));
}

// Two jobs at once would write the same part file, and one could start what the other wrote.
TEST_F(UpdateInstall, OneInstallAtATime) {
  // The first install blocks on its server thread until released. Meanwhile the second is refused
  // by the mutex before it opens a connection; after the release, the first finishes and a repeat
  // of the second succeeds.
  InstallFixture first;
  std::promise<void> downloading;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  first.on_download = [&] {
    downloading.set_value();
    released.wait();
  };
  auto running = std::async(std::launch::async, [&] { return first.run(); });
  downloading.get_future().wait();

  InstallFixture second;
  second.shared_data = first.data.path();
  const auto refused = second.run();
  release.set_value();
  const auto installed = running.get();

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "An update is already being installed");
  EXPECT_TRUE(second.started.empty());
  ASSERT_TRUE(installed) << installed.error().chain();
  ASSERT_EQ(first.started.size(), 1u);
  EXPECT_EQ(first.file("setup.exe"), first.content);

  // Once the first is over, the next one runs.
  const auto after = second.run();
  EXPECT_TRUE(after) << after.error().chain();
}

TEST_F(UpdateInstall, StartFailureKeepsTheVerifiedFile) {
  InstallFixture f;
  // The start failure comes back wrapped in the context "starting the installer", with the OS
  // error as its cause, and the verified setup.exe is left in place.
  f.start_result = fail(Error::os("CreateProcessW", 5));
  const auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "starting the installer");
  EXPECT_EQ(r.error().cause()->message(), "CreateProcessW");
  EXPECT_EQ(f.file("setup.exe"), f.content);
}

// The installer is read again through the handle held until it is started: a file that differs
// from what the download's check saw is neither started nor left behind.
TEST(HoldCheckedInstaller, TheFileMustStillMatchTheManifest) {
  TempFolder updates;
  const auto installer = updates.path() / "setup.exe";
  const std::string content = "installer bytes";
  const std::string digest = crypto::sha256_hex(content);
  std::string upper;
  for (char c : digest) upper += static_cast<char>(std::toupper(c));
  struct Case {
    const char* what;
    std::string on_disk;
    std::string sha256;
    bool held;
  };
  // Every case rewrites the same file, truncating it first, while the manifest size stays 15.
  // "installer bytez" has the same length as the content but a different digest.
  const Case cases[] = {
      {"as checked", content, digest, true},
      {"as checked, digest in upper case", content, upper, true},
      {"other bytes of the same length", "installer bytez", digest, false},
      {"one byte more", content + "x", digest, false},
      {"one byte less", content.substr(1), digest, false},
  };
  for (const auto& c : cases) {
    std::ofstream(installer, std::ios::binary | std::ios::trunc) << c.on_disk;
    const Manifest manifest{.file = "setup.exe", .sha256 = c.sha256, .size = content.size()};
    const auto held = hold_checked_installer(installer, manifest);
    EXPECT_EQ(held.has_value(), c.held) << c.what;
    if (!held) {
      EXPECT_EQ(held.error().text(), kUpdateMismatch) << c.what;
    }
    // The file exists afterwards only when it was held; a mismatch deletes it.
    EXPECT_EQ(std::filesystem::exists(installer), c.held) << c.what;
  }
}

TEST(UpdateInstallOutsideMachineMode, RefusedWithoutNetworkAccess) {
  testing::set_machine_mode_for_testing(false);
  int requests = 0;
  // No settings are passed. The refusal comes before any request, so the server records zero
  // connections.
  TestHttpServer server([&](const RecordedRequest&) {
    ++requests;
    return TestReply{http_response(404, "")};
  });
  const auto r = install_update(server.url());
  testing::reset_machine_mode_for_testing();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Updates install through the Corvane service (installed app only)");
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace crv
