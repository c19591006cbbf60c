// The whole update path against the development service over loopback HTTP: its manifest is
// signed with the development update key, and the installer is a real program that records how
// it was started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "crv-agent/api/http_client.h"
#include "crv-agent/ipc/ipc_handler.h"
#include "crv-agent/ipc/ipc_test_support.h"
#include "crv-agent/update/update_install.h"
#include "crv-agent/update/update_test_support.h"

namespace crv {
namespace {

std::filesystem::path source_dir() {
  const char* dir = std::getenv("CRV_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : CRV_SOURCE_DIR;
}

// `node tools/dev-service/src/main.js --port 0`, ended when the object goes.
class DevService {
 public:
  DevService() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("CORVANE_DEV_SERVICE_LOG", "silent", 1);
      const auto main_js = (source_dir() / "tools/dev-service/src/main.js").string();
      ::execlp("node", "node", main_js.c_str(), "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    const std::string marker = "listening on ";
    while (text.find('\n', text.find(marker)) == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto at = text.find(marker);
    if (at != std::string::npos) {
      url_ = text.substr(at + marker.size(), text.find('\n', at) - at - marker.size());
    }
  }
  ~DevService() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;
  [[nodiscard]] const std::string& url() const { return url_; }

  Result<HttpResponse> publish(const Json& body) const {
    return http_post_blocking({url_ + "/dev/updates", kJsonContentType, body.dump(), std::nullopt});
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

std::string dev_update_key_set() {
  return **read_file(source_dir() / "tests/keys/dev-update-keys.json");
}

class UpdateDevService : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::set_machine_mode_for_testing(true);
    ASSERT_FALSE(service_.url().empty()) << "the development service did not start";
    settings_.update.key_set = dev_update_key_set();
    settings_.data_folder = [this]() -> Result<std::filesystem::path> { return data_.path(); };
  }
  void TearDown() override { testing::reset_machine_mode_for_testing(); }

  DevService service_;
  TempFolder data_;
  InstallSettings settings_;
};

TEST_F(UpdateDevService, SignedManifestChecks) {
  struct Case {
    std::string what;
    Json publish;
    std::string want;  // a version, "none" or the error text
  };
  const std::string hash(64, 'a');
  const Case cases[] = {
      {"newer", {{"version", "0.1.8"}, {"file", "setup.exe"}, {"content", "AAAA"}}, "0.1.8"},
      {"equal", {{"version", "0.1.7"}, {"file", "setup.exe"}, {"content", "AAAA"}}, "none"},
      {"older", {{"version", "0.0.9"}, {"file", "setup.exe"}, {"content", "AAAA"}}, "none"},
      {"malformed version",
       {{"version", "0.1.8-beta"}, {"file", "setup.exe"}, {"content", "AAAA"}},
       "manifest version"},
      {"wrong product",
       {{"version", "0.1.8"}, {"file", "setup.exe"}, {"product", "mobile"}},
       "manifest is for mobile"},
      {"bad file name",
       {{"version", "0.1.8"}, {"file", "../setup.exe"}},
       "unexpected installer name ../setup.exe"},
      {"size 0", {{"version", "0.1.8"}, {"file", "setup.exe"}}, "manifest size or hash is invalid"},
      {"size over 1 GiB",
       {{"version", "0.1.8"}, {"file", "s.exe"}, {"size", 1073741825}},
       "manifest size or hash is invalid"},
      {"bad hash text",
       {{"version", "0.1.8"}, {"file", "s.exe"}, {"size", 1}, {"sha256", "ab"}},
       "manifest size or hash is invalid"},
      {"unknown key id",
       {{"version", "0.1.8"}, {"file", "s.exe"}, {"keyId", "crv-other"}},
       "update key crv-other is not trusted"},
      {"bad signature",
       {{"version", "0.1.8"},
        {"file", "s.exe"},
        {"signature", base64_encode(std::string(64, 'x'))}},
       "update manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    auto published = service_.publish(c.publish);
    ASSERT_TRUE(published && published->status == 200) << c.what;
    const auto r = check_for_update(service_.url(), settings_.update);
    EXPECT_EQ(r ? (*r ? (*r)->version : "none") : r.error().text(), c.want) << c.what;
  }
  ASSERT_TRUE(
      http_post_blocking({service_.url() + "/dev/updates", kJsonContentType, "{}", std::nullopt}));
}

TEST_F(UpdateDevService, InstallerIsStartedWithUpdateOnlyAfterVerification) {
  const auto installer = read_file(CRV_TEST_INSTALLER);
  ASSERT_TRUE(installer && *installer);
  // A digest that does not match: nothing is started and nothing is left.
  ASSERT_TRUE(service_.publish({{"version", "0.1.8"},
                                {"file", "corvane-setup.exe"},
                                {"content", base64_encode(**installer)},
                                {"sha256", std::string(64, '0')}}));
  const auto refused = install_update(service_.url(), settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the downloaded update does not match its manifest");
  const auto updates = data_.path() / "updates";
  EXPECT_TRUE(std::filesystem::is_empty(updates));

  ASSERT_TRUE(service_.publish({{"version", "0.1.8"},
                                {"file", "corvane-setup.exe"},
                                {"notes", "fixes"},
                                {"content", base64_encode(**installer)}}));
  const auto installed = install_update(service_.url(), settings_);
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_EQ(installed->notes, "fixes");

  // The installer runs detached: wait for its record.
  const auto record = updates / "installer-ran.txt";
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read_file(record).value_or(std::nullopt),
            "arg --update\ncwd " + std::filesystem::canonical(updates).string() + "\n");
  EXPECT_EQ(read_file(updates / "corvane-setup.exe").value_or(std::nullopt), *installer);
}

// What an administrator's CheckForUpdate and InstallUpdate on the machine pipe are answered with,
// the jobs trusting the development update key.
TEST_F(UpdateDevService, PipeRequestsAreAnsweredFromTheService) {
  const auto installer = read_file(CRV_TEST_INSTALLER);
  ASSERT_TRUE(installer && *installer);
  auto agent = ipc::testing::device_agent();
  ipc::RequestContext context{
      .state = *agent.state,
      .connection = 1,
      .regions = ipc::ProtectedRegions(),
      .machine = true,
      .peer_privileged = [] { return true; },
      .updates = {
          .check = [settings = settings_](
                       const std::string& base) { return check_for_update(base, settings.update); },
          .install = [settings = settings_](
                         const std::string& base) { return install_update(base, settings); }}};
  const auto answer = [&](proto::IpcBody request) {
    return ipc::testing::answered(context, std::move(request));
  };
  const proto::CheckForUpdate check{service_.url()};
  const proto::InstallUpdate install{service_.url()};

  // Nothing published: the service answers 404.
  EXPECT_EQ(answer(check), proto::IpcBody(proto::UpdateInfo{.can_install = true}));
  EXPECT_EQ(answer(install),
            proto::IpcBody(proto::IpcError{"UPDATE_FAILED", "No update is available"}));

  ASSERT_TRUE(service_.publish({{"version", "0.1.8"},
                                {"file", "corvane-setup.exe"},
                                {"signature", base64_encode(std::string(64, 'x'))}}));
  EXPECT_EQ(answer(check), proto::IpcBody(proto::IpcError{"UPDATE_CHECK_FAILED",
                                                          "update manifest signature is invalid"}));

  ASSERT_TRUE(service_.publish({{"version", "0.1.8"},
                                {"file", "corvane-setup.exe"},
                                {"notes", "fixes"},
                                {"content", base64_encode(**installer)}}));
  const proto::IpcBody offered = proto::UpdateInfo{true, "0.1.8", "fixes", true};
  EXPECT_EQ(answer(check), offered);
  EXPECT_EQ(answer(install), offered);
  const auto record = data_.path() / "updates" / "installer-ran.txt";
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace crv
