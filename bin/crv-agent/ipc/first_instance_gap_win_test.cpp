// Wine 8 does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE; Windows does.
#include <windows.h>

#include "ipc/pipe_test_support.h"

namespace crv::ipc::testing {

std::string first_instance_gap() {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) return {};
  return "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
}

}  // namespace crv::ipc::testing
