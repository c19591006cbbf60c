// Stand-in: there are no account SIDs here. The owner-rights alias stands for the account the
// agent runs as; the socket stand-in turns a descriptor that grants users nothing into access for
// the server's own user (and root) only.
#include "crv-agent/ipc/pipe_security.h"

#include "base/sddl.h"

namespace crv::ipc {

Result<std::string> agent_pipe_sddl(bool machine) {
  if (machine) return std::string(kMachinePipeSddl);
  return std::string("D:P(A;;GA;;;SY)(A;;GA;;;OW)");
}

}  // namespace crv::ipc
