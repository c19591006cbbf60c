#include <windows.h>

#include "base/env.h"
#include "base/wide.h"

namespace crv {

std::optional<std::string> env_var(std::string_view name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  while (true) {
    // 0 means unset, or set to the empty string: only the last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(),
                                              static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (got < value.size()) {
      value.resize(got);
      return narrow_strict(value);  // nullopt for unpaired surrogates
    }
    value.resize(got);  // too small: `got` is the size needed, with the terminating null
  }
}

}  // namespace crv
