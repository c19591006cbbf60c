// Corvane Veltrin: the desktop shell, and the agent when started with --agent.
#include <cstdio>

#include "base/process.h"
#include "crv-agent/lib/agent_cli.h"
#include "crv-veltrin/entry.h"

int main(int argc, char** argv) {
  const auto args = crv::process_arguments(argc, argv);
  if (auto agent = crv::agent_arguments(args)) return crv::agent_main(*agent);
  // The desktop shell comes with its own work; until then this executable only runs the agent.
  std::fputs("Corvane Veltrin: the desktop window is not part of this build; start with --agent\n",
             stderr);
  return 1;
}
