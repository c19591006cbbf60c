#include "crv-veltrin/entry.h"

#include <gtest/gtest.h>

namespace crv {
namespace {

using Args = std::vector<std::string>;

TEST(ProcessEntry, ChoosesAgentOrShell) {
  const std::pair<Args, std::optional<Args>> cases[] = {
      {{}, std::nullopt},
      {{"--agent"}, Args{}},
      {{"--agent", "--mode", "support", "--pipe", "p"}, Args{"--mode", "support", "--pipe", "p"}},
      {{"--agent", "--agent"}, Args{"--agent"}},
      {{"service", "run"}, Args{"service", "run"}},
      {{"service"}, Args{"service"}},
      {{"--machine"}, Args{"--machine"}},
      {{"--machine", "x"}, std::nullopt},
      {{"--AGENT"}, std::nullopt},
      {{"x", "--agent"}, std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(agent_arguments(args), expected) << (args.empty() ? "(none)" : args[0]);
  }
}

}  // namespace
}  // namespace crv
