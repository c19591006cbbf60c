// The agent executable as a process: exit codes, start-up logging, log files, Ctrl+C and SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "crv-agent/api/test_http_server.h"
#include "crv-agent/ipc/ipc_services.h"
#include "crv-agent/lib/agent_process_posix_test_support.h"
#include "crv-agent/lib/test_support.h"
#include "crv-proto/ipc_message.h"

namespace crv {
namespace {

// Runs the agent; when `until` shows up in its output, sends it Ctrl+C (SIGINT).
AgentRun run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& until = "") {
  bool signalled = false;
  return run_agent_process(args, env, [&](const std::string& output, pid_t pid) {
    if (!until.empty() && !signalled && output.find(until) != std::string::npos) {
      ::kill(pid, SIGINT);
      signalled = true;
    }
  });
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AgentProcess, InvalidInputEndsTheAgentWithItsText) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
    bool started;  // whether "crv-agent starting" comes before the failure
  };
  const Case cases[] = {
      {{}, {{"CORVANE_FPS", "61"}}, "CORVANE_FPS must be between 1 and 60", false},
      {{}, {{"CORVANE_ENCODER", "x264"}}, "unknown encoder 'x264' (expected auto, hardware or software)", false},
      {{}, {{"CORVANE_BITRATE_KBPS", "-1"}}, "invalid digit found in string", false},
      {{"--mode", "support"}, {}, "--pipe is required in support mode", true},
      {{"--mode", "support", "--pipe", "p", "--parent-pid", "x"}, {}, "invalid digit found in string", true},
  };
  for (const Case& c : cases) {
    const AgentRun run = run_agent(c.args, c.env);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("ERROR crv_agent: agent failed error=\"" + c.error + "\""), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("crv-agent starting") != std::string::npos, c.started) << run.output;
  }
}

TEST(AgentProcess, ServiceUsageFailsSilently) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"service"},
                                               {"service", "Install"}, {"service", "restart"}}) {
    const AgentRun run = run_agent(args, {});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "");  // no log output is installed for service commands
  }
}

TEST(AgentProcess, StartsLogsAndEndsCleanlyOnCtrlC) {
  // The run loops read and write the data folder.
  TempHome local_app_data{"LOCALAPPDATA"};
  const AgentRun run = run_agent({"--mode", "support", "--pipe", "p"}, {{"NO_COLOR", "1"}}, "crv-agent starting");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find(" INFO crv_agent: crv-agent starting version=\"0.1.7\" mode=\"support\" "
                            "machine=false dev_tickets=false"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find('\x1b'), std::string::npos);

  const AgentRun coloured = run_agent({}, {{"NO_COLOR", ""}, {"CORVANE_DEV", "1"}}, "crv-agent starting");
  EXPECT_EQ(coloured.exit_code, 0);
  EXPECT_NE(coloured.output.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.output.find("dev_tickets"), std::string::npos);
}

TEST(AgentProcess, MachineAgentWritesTwoLogGenerations) {
  TempHome program_data{"ProgramData"};
  const auto logs = program_data.path() / "Corvane" / "logs";
  // Each run ends at once on an invalid encoder name, which tells the runs apart in the files.
  for (const char* name : {"first", "second", "third"}) {
    const AgentRun run = run_agent({"--machine"}, {{"CORVANE_ENCODER", name}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "");  // the machine agent logs to its file only
  }
  const std::string current = read_text(logs / "agent.log");
  const std::string previous = read_text(logs / "agent.old.log");
  EXPECT_NE(current.find("unknown encoder 'third'"), std::string::npos) << current;
  EXPECT_NE(previous.find("unknown encoder 'second'"), std::string::npos) << previous;
  EXPECT_EQ((current + previous).find("first"), std::string::npos);
  EXPECT_EQ(current.find('\x1b'), std::string::npos);
  // The machine data folder is created owner-only (SYSTEM and Administrators on Windows).
  const auto perms = std::filesystem::status(program_data.path() / "Corvane").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

TEST(AgentProcess, MachineAgentFallsBackToTheConsole) {
  TempHome program_data{"ProgramData"};
  std::filesystem::create_directories(program_data.path() / "Corvane");
  std::ofstream(program_data.path() / "Corvane" / "logs") << "a file where the folder should be";
  const AgentRun run = run_agent({"--machine"}, {{"CORVANE_FPS", "0"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("CORVANE_FPS must be between 1 and 60"), std::string::npos) << run.output;
}

using Deadline = std::chrono::steady_clock::time_point;
Deadline in_seconds(int seconds) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// A client of the agent's pipe (the socket stand-in). A read waits no longer than its deadline, so
// that an agent that never answers fails the test instead of holding it.
class PipeClient {
 public:
  explicit PipeClient(const std::string& pipe) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, pipe.data(), pipe.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + pipe.size());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&address), length), 0) << pipe;
  }
  ~PipeClient() { ::close(fd_); }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  void send(const proto::IpcMessage& message) {
    const auto frame = proto::ipc_frame(message);
    EXPECT_EQ(::write(fd_, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // The reply with this id; pushes are skipped.
  std::optional<proto::IpcMessage> reply(std::uint32_t id, Deadline deadline) {
    for (;;) {
      if (buffer_.size() >= 4) {
        const std::size_t length =
            buffer_[0] | buffer_[1] << 8 | buffer_[2] << 16 | std::size_t{buffer_[3]} << 24;
        if (buffer_.size() >= 4 + length) {
          auto message = proto::decode_ipc_message(std::span(buffer_).subspan(4, length));
          buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(length));
          if (!message) return std::nullopt;
          if (message->id == id) return std::move(*message);
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      std::uint8_t bytes[4096];
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), bytes, bytes + n);
    }
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

template <typename Done>
bool wait_until(Done done, Deadline deadline) {
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Any pipe client may ask for update checks against a server of its choice. Checks that never get
// an answer must not take the threads that registration (and a session's joins) run on, nor keep
// the agent from ending on SIGTERM; the lane holds one check, and the others are refused at once.
TEST(AgentProcess, HangingUpdateChecksHoldUpNeitherRegistrationNorTheEnd) {
  TempHome local_app_data{"LOCALAPPDATA"};
  const TestHttpServer hanging([](const RecordedRequest&) { return TestReply{.stall = true}; });
  const TestHttpServer missing(
      [](const RecordedRequest&) { return TestReply{http_response(404, "")}; });
  // Every registration is refused, so the agent keeps registering, with its back-off.
  std::atomic<int> registrations{0};
  const TestHttpServer api([&registrations](const RecordedRequest& r) {
    if (r.target == "/v1/support/hosts") ++registrations;
    return TestReply{http_response(503, "")};
  });
  const std::string pipe = "crv-update-lane-test-" + std::to_string(::getpid());
  const proto::IpcError busy{"UPDATE_CHECK_FAILED", ipc::kUpdateBusy};

  bool acted = false;
  const AgentRun run = run_agent_process(
      {"--mode", "support", "--pipe", pipe, "--api", api.url()}, {},
      [&](const std::string& output, pid_t pid) {
        if (acted || output.find("IPC listening") == std::string::npos) return;
        acted = true;
        std::vector<std::unique_ptr<PipeClient>> checks;
        for (int i = 0; i < 4; ++i) {
          checks.push_back(std::make_unique<PipeClient>(pipe));
          checks.back()->send({1, proto::CheckForUpdate{hanging.url()}});
        }
        int refused = 0;
        for (auto& check : checks) {
          const auto reply = check->reply(1, in_seconds(3));
          if (reply && reply->body == proto::IpcBody(busy)) ++refused;
        }
        EXPECT_EQ(refused, 3);
        EXPECT_TRUE(wait_until([&] { return hanging.connections() > 0; }, in_seconds(10)));

        PipeClient fifth(pipe);
        fifth.send({2, proto::CheckForUpdate{missing.url()}});
        const auto reply = fifth.reply(2, in_seconds(10));
        EXPECT_TRUE(reply) << "no answer while the checks hang";
        if (reply) {
          EXPECT_EQ(reply->body, proto::IpcBody(busy));
        }

        const int before = registrations;
        EXPECT_TRUE(wait_until([&] { return registrations > before; }, in_seconds(15)))
            << "registration stopped while the checks hang";
        EXPECT_EQ(hanging.connections(), 1);
        ::kill(pid, SIGTERM);
      });
  EXPECT_TRUE(acted) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

}  // namespace
}  // namespace crv
