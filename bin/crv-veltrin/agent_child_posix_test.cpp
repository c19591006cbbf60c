/*
 * Starts real processes on Linux with /bin/sleep standing in for the agent, and checks that the
 * slot's terminate kills the held child with SIGKILL, then forgets it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "crv-veltrin/agent_child.h"

namespace crv::veltrin {
namespace {

TEST(AgentChildPosix, TerminatesTheHeldChild) {
  AgentChildSlot slot;
  EXPECT_EQ(slot.pid(), std::nullopt);
  slot.terminate();  // nothing held: nothing happens

  auto child = start_agent_child("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error().text();
  const auto pid = static_cast<pid_t>(agent_child_pid(**child));
  slot.store(std::move(*child));
  EXPECT_EQ(slot.pid(), static_cast<std::uint32_t>(pid));

  slot.terminate();
  int status = 0;
  // The test reaps the child itself, since the slot never does; waitpid also shows it was this
  // process's own child.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(slot.pid(), std::nullopt);
  slot.terminate();  // the record is gone: no second kill
}

TEST(AgentChildPosix, AMissingProgramIsAnError) {
  // A program that does not exist must give an error result.
  EXPECT_FALSE(start_agent_child("/nonexistent/crv-veltrin", {}));
}

}  // namespace
}  // namespace crv::veltrin
