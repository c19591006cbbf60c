// The agent's request reaching the service's pipe thread through the Linux stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/machine_mode.h"
#include "crv-agent/service/control_pipe.h"
#include "crv-agent/service/service_process.h"

namespace crv {
namespace {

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

struct ControlPipeLink : ::testing::Test {
  ControlPipeLink() {
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse("info");
    auto sink = std::make_unique<LockedLog>();
    log_ = sink.get();
    subscriber->sink = std::move(sink);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~ControlPipeLink() override {
    testing::reset_machine_mode_for_testing();
    supervised_agent_pid().store(0);
    log::swap_for_testing(previous_);
  }
  bool wait_for_log(std::string_view what) {
    for (int i = 0; i < 100 && !log_->contains(what); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log_->contains(what);
  }

  LockedLog* log_;
  std::shared_ptr<log::Subscriber> previous_;
};

TEST_F(ControlPipeLink, OutsideMachineModeOnlyLogs) {
  testing::set_machine_mode_for_testing(false);
  request_ctrl_alt_del();
  EXPECT_TRUE(log_->contains("Ctrl+Alt+Del needs the Corvane service (installed app)"));
}

TEST_F(ControlPipeLink, MachineAgentRequestReachesTheService) {
  testing::set_machine_mode_for_testing(true);
  // No service yet: the request is lost with one warning.
  request_ctrl_alt_del();
  ASSERT_TRUE(wait_for_log("asking the service for Ctrl+Alt+Del failed"));

  // The pipe thread lives for the rest of the process, as in the service.
  supervised_agent_pid().store(static_cast<std::uint32_t>(::getpid()));
  std::thread(run_control_pipe).detach();
  // Until the thread listens, requests fail like those above.
  for (int i = 0; i < 100 && !log_->contains("sent Ctrl+Alt+Del"); ++i) {
    request_ctrl_alt_del();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(wait_for_log("sent Ctrl+Alt+Del"));
}

}  // namespace
}  // namespace crv
