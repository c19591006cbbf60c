// Protection of secrets at rest (the device secret and signing seed in "device.json").
//
// Windows: DPAPI, CryptProtectData / CryptUnprotectData with CRYPTPROTECT_UI_FORBIDDEN, plus
// CRYPTPROTECT_LOCAL_MACHINE in machine mode (flags 5), else user scope (flags 1).
// Linux stand-in: a reversible encoding that records the scope and the user it was made for and
// refuses a blob made for another user or scope. It hides nothing from a reader of the file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

// The DPAPI flag value for the current scope: 5 in machine mode, 1 otherwise.
unsigned dpapi_flags();

Result<std::string> protect_secret(std::string_view bytes);
Result<std::string> unprotect_secret(std::string_view blob);

}  // namespace crv
