#include <windows.h>

#include "crv-agent/lib/parent_watch.h"

namespace crv {

ParentWait wait_for_parent(std::uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return ParentWait::NotFound;
  const DWORD waited = WaitForSingleObject(process, INFINITE);
  CloseHandle(process);  // a failure to close changes nothing here
  return waited == WAIT_OBJECT_0 ? ParentWait::Ended : ParentWait::WaitFailed;
}

}  // namespace crv
