#include "crv-agent/service/control_pipe.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

using std::chrono::milliseconds;

class CountingSender final : public SasSender {
 public:
  Result<void> send_sas() override {
    ++calls;
    if (error) return fail(*error);
    return {};
  }
  int calls = 0;
  std::optional<std::string> error;
};

TEST(ControlPipe, MessageJudgement) {
  const std::pair<std::string, bool> cases[] = {
      {"sas\n", true},
      {"sas", true},
      {"sasquatch", true},
      {"sa", false},
      {"SAS\n", false},
      {"", false},
      {" sas", false},
      {std::string(100, 'x'), false},
      {"sas" + std::string(97, 'x'), true},
  };
  for (const auto& [message, want] : cases) {
    CountingSender sender;
    SasRateLimit limit;
    const auto outcome = handle_control_message(message, 42, 42, {}, limit, sender);
    EXPECT_EQ(outcome == ControlOutcome::Sent, want) << message;
    EXPECT_EQ(sender.calls, want ? 1 : 0) << message;
  }
}

TEST(ControlPipe, OnlyTheSupervisedAgentIsHeard) {
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {7, 42},
      {std::nullopt, 42},
      {42, 0},
      {0, 0},
  };
  for (const auto& [client, agent] : cases) {
    CountingSender sender;
    SasRateLimit limit;
    EXPECT_EQ(handle_control_message("sas\n", client, agent, {}, limit, sender),
              ControlOutcome::NotTheAgent);
    EXPECT_EQ(sender.calls, 0);
  }
}

TEST(ControlPipe, FloodIsLimitedToOneAttemptPerTwoSeconds) {
  CountingSender sender;
  SasRateLimit limit;
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  auto at = [&](milliseconds offset) {
    return handle_control_message("sas\n", 9, 9, t0 + offset, limit, sender);
  };
  EXPECT_EQ(at(milliseconds(0)), ControlOutcome::Sent);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(at(milliseconds(i * 75)), ControlOutcome::RateLimited);
  EXPECT_EQ(at(milliseconds(1999)), ControlOutcome::RateLimited);
  EXPECT_EQ(at(milliseconds(2000)), ControlOutcome::Sent);
  EXPECT_EQ(sender.calls, 2);

  // A failed attempt counts too.
  sender.error = "sas.dll has no SendSAS";
  EXPECT_EQ(at(milliseconds(4000)), ControlOutcome::Failed);
  sender.error.reset();
  EXPECT_EQ(at(milliseconds(5500)), ControlOutcome::RateLimited);
  EXPECT_EQ(at(milliseconds(6000)), ControlOutcome::Sent);
}

}  // namespace
}  // namespace crv
