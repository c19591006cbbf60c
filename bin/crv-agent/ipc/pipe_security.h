// Who may open the agent's pipe, as SDDL. The machine-wide pipe: SYSTEM and the administrators
// fully, interactive users read and write. Every other agent pipe: SYSTEM and the account the
// agent runs as, rather than the system's default for named pipes, which lets everyone read.
#pragma once

#include <string>

#include "base/error.h"

namespace crv::ipc {

Result<std::string> agent_pipe_sddl(bool machine);

}  // namespace crv::ipc
