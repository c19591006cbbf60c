// What the agent tells the server about the machine, read from HKEY_LOCAL_MACHINE (registry.h).
// Blocking; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

// 64 lower-case hex digits: SHA-256 of a fixed nine-character prefix followed by the value
// "MachineGuid" of "SOFTWARE\Microsoft\Cryptography", exactly as read. Fails when that value
// cannot be read.
Result<std::string> machine_fingerprint();
std::string machine_fingerprint_of(std::string_view machine_guid);

// "ProductName DisplayVersion (CurrentBuild)" from "SOFTWARE\Microsoft\Windows NT\CurrentVersion".
// Only ProductName must be readable; a missing DisplayVersion or CurrentBuild reads as empty.
Result<std::string> os_version_string();
// The text from the three values: "Windows 10" becomes "Windows 11" from build 22000 on (the
// build as an unsigned 32-bit decimal, optional '+'), and double blanks collapse to one.
std::string format_os_version(std::string_view product_name, std::string_view display_version,
                              std::string_view current_build);

}  // namespace crv
