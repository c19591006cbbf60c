#include "base/secret_protect.h"

#include "base/machine_mode.h"

namespace crv {

SecretScope current_secret_scope() {
  return machine_mode() ? SecretScope::machine : SecretScope::user;
}

// CRYPTPROTECT_UI_FORBIDDEN (1), plus CRYPTPROTECT_LOCAL_MACHINE (4) for the machine.
unsigned dpapi_flags(SecretScope scope) { return scope == SecretScope::machine ? 5u : 1u; }
unsigned dpapi_flags() { return dpapi_flags(current_secret_scope()); }

Result<std::string> protect_secret(std::string_view bytes) {
  return protect_secret(bytes, current_secret_scope());
}

Result<std::string> unprotect_secret(std::string_view blob) {
  return unprotect_secret(blob, current_secret_scope());
}

}  // namespace crv
