/*
 * Pure tests of the argument list and of Windows quoting; nothing is started.
 */
#include "crv-veltrin/agent_child.h"

#include <gtest/gtest.h>

namespace crv::veltrin {
namespace {

using Args = std::vector<std::string>;

TEST(AgentChild, CommandLineForTheSupportAgent) {
  // The URL with a blank and the backslash pipe name stay single, unchanged elements; the parent
  // pid is the decimal shell id.
  EXPECT_EQ(agent_child_arguments("https://api.test/a b", "\\\\.\\pipe\\corvane-vl-4321", 4321),
            (Args{"--agent", "--mode", "support", "--api", "https://api.test/a b", "--pipe",
                  "\\\\.\\pipe\\corvane-vl-4321", "--parent-pid", "4321"}));
  // Only parts holding a blank are quoted; the pipe path's backslashes pass through as they are.
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\V\\crv-veltrin.exe", "--api", "a b", "--pipe",
                                  "\\\\.\\pipe\\corvane-vl-7"}),
            R"("C:\Program Files\V\crv-veltrin.exe" --api "a b" --pipe \\.\pipe\corvane-vl-7)");
}

TEST(AgentChild, QuotesForTheWindowsParser) {
  // Pairs of the argument and its expected quoted form. Backslashes double only where a quote
  // follows, whether inside the text or the closing one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no quoting needed: backslashes literal
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // doubled before the closing quote
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;
}

}  // namespace
}  // namespace crv::veltrin
