#include <windows.h>

#include "crv-agent/lib/dpi_awareness.h"

namespace crv {

void make_process_dpi_aware() {
  // Looked up at run time: user32 is already loaded, and older SDK headers lack the declaration.
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return;
  auto set_context = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (set_context == nullptr) return;
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 is the pseudo-handle -4.
  if (!set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) {
    (void)GetLastError();  // read and dropped: an already-aware process reports a failure too
  }
}

}  // namespace crv
