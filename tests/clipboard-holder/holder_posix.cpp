// Holds the clipboard of $DISPLAY for some seconds, as another program would: X has no lock on
// its selections, so the holder grabs the whole server, and every other client's requests (the
// agent's clipboard among them) wait until it lets go. Prints "held" once the grab is in place
// and "released" after it.
//
//   crv-clipboard-holder SECONDS
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crv-clipboard-holder SECONDS\n");
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XGrabServer(display);
  XSync(display, False);
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  XUngrabServer(display);
  XCloseDisplay(display);
  std::printf("released\n");
  return 0;
}
