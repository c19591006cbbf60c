// Holds the Windows clipboard open for some seconds, as another program would: until it closes
// it, every other program's OpenClipboard fails. Prints "held" once the clipboard is open and
// "released" after it.
//
//   crv-clipboard-holder.exe SECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crv-clipboard-holder SECONDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  // Another program may have it for a moment: a few tries, as a program would.
  bool open = false;
  for (int attempt = 0; attempt < 100 && !open; ++attempt) {
    open = OpenClipboard(nullptr) != 0;
    if (!open) Sleep(10);
  }
  if (!open) {
    std::fprintf(stderr, "OpenClipboard failed: %lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(seconds * 1000));
  CloseClipboard();
  std::printf("released\n");
  return 0;
}
