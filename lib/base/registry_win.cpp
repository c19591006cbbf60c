#include <windows.h>

#include "base/registry.h"
#include "base/wide.h"

namespace crv {

Result<std::string> read_registry_string(std::string_view key_path, std::string_view value_name) {
  const std::wstring key = widen(key_path);
  const std::wstring value = widen(value_name);
  // The values read here are short; a fixed buffer keeps this one call.
  wchar_t buffer[256] = {};
  DWORD size = sizeof(buffer);
  const LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value.c_str(), RRF_RT_REG_SZ,
                                   nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return fail(registry_error(status));
  const std::wstring_view units(buffer, size / sizeof(wchar_t));
  return narrow(units.substr(0, units.find(L'\0')));
}

}  // namespace crv
