// A browser's top-level window on the X display, found by the process id that the browser sets
// on it (_NET_WM_PID) or by the window class it was started with ("corvane-veltrin"), with the
// window-manager requests the shell makes of window `main`.
// Thread-safe: every call takes the object's lock around its own connection to the display.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

class X11Window {
 public:
  // nullptr when no display can be opened.
  static std::unique_ptr<X11Window> open(pid_t owner);
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  // All nullopt while the window has not appeared yet.
  WindowQueries query();
  void unminimize();
  void show();
  void focus();
  void request_attention();
  void set_always_on_top(bool on_top);
  void minimize();

 private:
  struct Impl;
  explicit X11Window(std::unique_ptr<Impl> impl);
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv::veltrin
