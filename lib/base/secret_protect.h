// Protection of secrets at rest (the device secret and signing seed in "device.json").
//
// Windows: DPAPI, CryptProtectData / CryptUnprotectData with CRYPTPROTECT_UI_FORBIDDEN, plus
// CRYPTPROTECT_LOCAL_MACHINE in machine scope (flags 5), else user scope (flags 1). A user-scope
// blob opens only for the same user; a machine-scope blob for any process on the machine.
// Linux stand-in: a reversible encoding that records the scope and the user it was made for and
// refuses a blob made for another user or scope. It hides nothing from a reader of the file.
// All functions are blocking and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

enum class SecretScope { user, machine };

// The scope of this process: machine when machine_mode() is set.
SecretScope current_secret_scope();

// The DPAPI flag value: 5 for machine scope, 1 for user scope.
unsigned dpapi_flags(SecretScope scope);
// The flag value for the current scope.
unsigned dpapi_flags();

// In the current scope. Failures carry the OS error (an HRESULT on Windows).
Result<std::string> protect_secret(std::string_view bytes);
Result<std::string> unprotect_secret(std::string_view blob);

// With the scope given explicitly.
Result<std::string> protect_secret(std::string_view bytes, SecretScope scope);
Result<std::string> unprotect_secret(std::string_view blob, SecretScope scope);

}  // namespace crv
