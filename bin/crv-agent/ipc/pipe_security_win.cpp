/*
 * Builds the pipe's SDDL on Windows, granting SYSTEM and the SID of the user this process runs as
 * full access.
 */
#include <windows.h>

#include "base/sddl.h"
#include "crv-agent/ipc/pipe_security.h"
#include "ipc/process_user_win.h"

namespace crv::ipc {

Result<std::string> agent_pipe_sddl(bool machine) {
  if (machine) return std::string(kMachinePipeSddl);
  auto sid = process_user_sid(GetCurrentProcess());
  if (!sid) return fail(std::move(sid.error()));
  return "D:P(A;;GA;;;SY)(A;;GA;;;" + *sid + ")";
}

}  // namespace crv::ipc
