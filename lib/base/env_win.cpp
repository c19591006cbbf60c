#include <windows.h>

#include "base/env.h"
#include "base/wide.h"

namespace crv {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring wname = widen(name);
  const DWORD needed = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) {
    // Either unset, or set to the empty string.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  return narrow_strict(value);  // nullopt for unpaired surrogates
}

}  // namespace crv
