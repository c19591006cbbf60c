// Reads of HKEY_LOCAL_MACHINE string values.
//
// Windows: RegGetValueW with RRF_RT_REG_SZ. Linux stand-in: the few values the agent reads are
// taken from the machine: MachineGuid from /etc/machine-id, the Windows version values from
// /etc/os-release (ProductName = PRETTY_NAME, DisplayVersion = VERSION_ID, CurrentBuild = the
// kernel release's leading number). Any other value is reported as not found.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

Result<std::string> read_machine_registry_string(std::string_view key_path,
                                                 std::string_view value_name);

}  // namespace crv
