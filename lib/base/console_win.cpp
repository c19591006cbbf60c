#include <windows.h>

#include "base/log.h"

namespace crv::log {

// Windows 10 consoles interpret ANSI sequences only with virtual-terminal processing on.
void enable_console_colours() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode)) {
    SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

}  // namespace crv::log
