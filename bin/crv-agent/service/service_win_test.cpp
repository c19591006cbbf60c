// Under Wine (or Windows, elevated): the verbs against the real service control manager with the
// real executable, System32's sas.dll, and the control pipe reading a client's message.
#include <gtest/gtest.h>
#include <windows.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/log.h"
#include "base/machine_mode.h"
#include "base/process.h"
#include "crv-agent/service/control_pipe.h"
#include "crv-agent/service/service_process.h"
#include "crv-agent/service/service_verbs.h"

namespace crv {
namespace {

std::string run_verb(ServiceSystem& system, std::ostringstream& out, std::string_view verb) {
  out.str("");
  auto r = run_service_verb(verb, system);
  return r ? "ok" : r.error().chain();
}

TEST(ServiceWin, InstallStartStopUninstallWithTheRealServiceManager) {
  testing::set_machine_mode_for_testing(true);
  std::ostringstream out;
  ServiceSystem system = platform_service_system();
  system.out = &out;
  // crv-agent.exe is built beside this test program.
  system.executable_path = []() -> Result<std::filesystem::path> {
    auto self = current_executable_path();
    if (!self) return self;
    return self->parent_path() / "crv-agent.exe";
  };
  // The build folder's rights are the test machine's business; the check has its own tests.
  system.check_executable_folder = [](const std::filesystem::path&) -> Result<void> { return {}; };

  const auto installed = run_verb(system, out, "install");
  if (installed != "ok") {
    // Wine does not implement failure actions (ChangeServiceConfig2W fails with 124): the verb
    // stops there, with the service created and described.
    ASSERT_EQ(installed, "ChangeServiceConfig2W\nos error: 0x8007007C");
    std::cout << "note: failure actions are not implemented here (124)\n";
  } else {
    EXPECT_EQ(out.str(), "CorvaneService installed\n");
  }
  EXPECT_EQ(run_verb(system, out, "start"), "ok");
  EXPECT_EQ(out.str(), "CorvaneService started\n");
  EXPECT_EQ(run_verb(system, out, "stop"), "ok");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(run_verb(system, out, "uninstall"), "ok");
  EXPECT_EQ(out.str(), "CorvaneService removed\n");
  EXPECT_EQ(run_verb(system, out, "stop"), "ok");
  EXPECT_EQ(out.str(), "CorvaneService is not installed\n");
  testing::reset_machine_mode_for_testing();
}

TEST(ServiceWin, SasDllComesFromSystem32) {
  auto r = testing::resolve_send_sas();
  if (!r) GTEST_SKIP() << "no SendSAS here: " << r.error().chain();
}

class LockedLog final : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex);
    text += line;
  }
  bool contains(std::string_view what) {
    std::lock_guard lock(mutex);
    return text.find(what) != std::string::npos;
  }
  std::mutex mutex;
  std::string text;
};

TEST(ServiceWin, ControlPipeReadsSasFromTheAgent) {
  auto subscriber = std::make_shared<log::Subscriber>();
  subscriber->filter = *log::Filter::parse("info");
  auto sink = std::make_unique<LockedLog>();
  auto* lines = sink.get();
  subscriber->sink = std::move(sink);
  auto previous = log::swap_for_testing(subscriber);

  // This process is not the supervised agent, so the request is read and judged but SendSAS is
  // not called (Wine's SendSAS is an unimplemented stub that aborts the process).
  supervised_agent_pid().store(0);
  std::thread(run_control_pipe).detach();  // lives as long as the process, as in the service
  // Until the pipe exists, the request fails as an agent's would without the service.
  for (int i = 0; i < 100; ++i) {
    if (send_sas_request()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool judged = false;
  for (int i = 0; i < 100 && !judged; ++i) {
    judged = lines->contains("control pipe client is not the agent");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(judged) << lines->text;
  supervised_agent_pid().store(0);
  log::swap_for_testing(previous);
}

}  // namespace
}  // namespace crv
