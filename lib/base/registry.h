// Reads of HKEY_LOCAL_MACHINE string values.
//
// Windows: one RegGetValueW with RRF_RT_REG_SZ into a 512-byte buffer, so a value of more than
// 255 UTF-16 units fails with ERROR_MORE_DATA (234). Linux stand-in: the few values the agent
// reads are taken from the machine: MachineGuid from /etc/machine-id, the Windows version values
// from /etc/os-release (ProductName = PRETTY_NAME, DisplayVersion = VERSION_ID, CurrentBuild =
// the kernel release's leading number). Any other value is reported as not found (2).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

// The value's text up to its first NUL. Fails with "reading registry value failed: WIN32_ERROR(n)",
// n being the Win32 status in decimal.
Result<std::string> read_registry_string(std::string_view key_path, std::string_view value_name);

// The error text for a Win32 status.
Error registry_error(long status);

}  // namespace crv
