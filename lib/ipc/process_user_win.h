// The account a Windows process runs as, as the string form of its token's user SID. Windows
// only; shared by the pipe's client identity and the agent pipe's descriptor.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace crv::ipc {

// `process` needs PROCESS_QUERY_LIMITED_INFORMATION; the result reads "S-1-5-...".
Result<std::string> process_user_sid(HANDLE process);

}  // namespace crv::ipc
