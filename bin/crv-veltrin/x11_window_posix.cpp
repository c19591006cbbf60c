/*
 * Finds a browser's top-level window on the X display and sends it window-manager requests. Impl
 * holds the display connection, the owner's process id and the last window found; window() keeps
 * that window while the server still knows it, and otherwise searches the tree under the root.
 * Each public method takes mutex_, looks the window up, and does nothing when none is found. X
 * errors go to a handler that ignores them, so a failed call just returns failure.
 */
#include "crv-veltrin/x11_window_posix.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace crv::veltrin {
namespace {

// Action values for _NET_WM_STATE client messages, carried in data.l[0].
constexpr long kRemove = 0;
constexpr long kAdd = 1;
constexpr std::string_view kWindowClass = "corvane-veltrin";

}  // namespace

struct X11Window::Impl {
  Display* display;
  pid_t owner;
  Window found = 0;

  Atom atom(const char* name) const { return XInternAtom(display, name, False); }

  // Reads one 32-bit CARDINAL; nullopt when the property is missing, of another type, or holds
  // more or fewer than one item. Xlib hands format-32 data back as an array of long.
  std::optional<long> cardinal(Window w, const char* name) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, atom(name), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) != Success ||
        !data) {
      return std::nullopt;
    }
    std::optional<long> value;
    if (format == 32 && count == 1) value = *reinterpret_cast<long*>(data);
    XFree(data);
    return value;
  }

  // The length argument counts 32-bit units, so at most 64 atoms are read and any beyond are
  // dropped.
  std::vector<Atom> atoms(Window w, const char* name) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(display, w, atom(name), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      if (format == 32) {
        const auto* list = reinterpret_cast<Atom*>(data);
        out.assign(list, list + count);
      }
      XFree(data);
    }
    return out;
  }

  bool ours(Window w) const {
    // A missing _NET_WM_PID gives nullopt, which never equals owner, so the class check decides.
    if (cardinal(w, "_NET_WM_PID") == owner) return true;
    // The browser may run in a process namespace of its own, where its id differs from the
    // one we know; the window class it was started with names it as well.
    XClassHint hint{};
    if (!XGetClassHint(display, w, &hint)) return false;
    const bool match = hint.res_class && std::string_view(hint.res_class) == kWindowClass;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
  }

  // The owner's shown top-level window, searching below `w`.
  Window search(Window w, int depth) const {
    // Only a mapped InputOutput window counts. An unmapped or InputOnly window of ours does not
    // end the search, which goes on into its children.
    if (ours(w)) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display, w, &attributes) && attributes.c_class == InputOutput &&
          attributes.map_state == IsViewable) {
        return w;
      }
    }
    // From the root with depth 3, this reaches the root's children, their children and one more
    // level, enough for client windows that a window manager has placed inside frames.
    if (depth == 0) return 0;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return 0;
    Window result = 0;
    // XQueryTree lists children bottom-most first, so walking backwards checks the topmost window
    // first; the first match wins.
    for (unsigned int i = count; i-- > 0 && !result;) result = search(children[i], depth - 1);
    if (children) XFree(children);
    return result;
  }

  Window window() {
    if (found) {
      XWindowAttributes attributes;
      // A destroyed window makes this call fail, and a new search follows. A window that still
      // exists is kept even when it is no longer mapped, so show() can still map it.
      if (XGetWindowAttributes(display, found, &attributes)) return found;
    }
    // A failed search stores 0, so the next call searches again.
    found = search(DefaultRootWindow(display), 3);
    return found;
  }

  void send_state(Window w, long action, const char* state) {
    client_message(w, "_NET_WM_STATE", action, static_cast<long>(atom(state)), 0);
  }

  void client_message(Window w, const char* type, long a, long b, long c) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = a;
    event.xclient.data.l[1] = b;
    event.xclient.data.l[2] = c;
    // Sent to the root with these masks, as EWMH requires for requests to the window manager. The
    // flush sends it at once instead of leaving it in Xlib's buffer.
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
  }
};

// X errors (a window that vanished between two calls) are expected here, not fatal.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::unique_ptr<X11Window> X11Window::open(pid_t owner) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  // This replaces the process-wide Xlib error handler, whose default ends the program.
  XSetErrorHandler(ignore_x_error);
  return std::unique_ptr<X11Window>(new X11Window(std::make_unique<Impl>(Impl{display, owner})));
}

X11Window::X11Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Window::~X11Window() { XCloseDisplay(impl_->display); }

WindowQueries X11Window::query() {
  std::lock_guard lock(mutex_);
  WindowQueries answers;
  const Window w = impl_->window();
  if (!w) return answers;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(impl_->display, w, &attributes)) return answers;
  // Each answer stays nullopt until its own step succeeds, so a failure part way leaves the later
  // answers unset.
  answers.visible = attributes.map_state == IsViewable;
  const auto states = impl_->atoms(w, "_NET_WM_STATE");
  const Atom hidden = impl_->atom("_NET_WM_STATE_HIDDEN");
  // An absent _NET_WM_STATE reads as an empty list, so the window counts as not minimised.
  answers.minimized = std::find(states.begin(), states.end(), hidden) != states.end();
  int x = 0, y = 0;
  Window child = 0;
  // This gives the client area's origin in root coordinates, inside any frame.
  if (!XTranslateCoordinates(impl_->display, w, DefaultRootWindow(impl_->display), 0, 0, &x, &y,
                             &child)) {
    return answers;
  }
  // The frame the window manager draws around it belongs to the window, as on Windows.
  long left = 0, right = 0, top = 0, bottom = 0;
  {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(impl_->display, w, impl_->atom("_NET_FRAME_EXTENTS"), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
      if (format == 32 && count == 4) {
        const auto* e = reinterpret_cast<long*>(data);
        left = e[0], right = e[1], top = e[2], bottom = e[3];
      }
      XFree(data);
    }
  }
  // Client origin (100, 230), size 440x590 and extents left 0, right 0, top 30, bottom 0 give
  // outer {100, 200, 440, 620}. Without _NET_FRAME_EXTENTS the extents stay 0.
  answers.outer = OuterRect{static_cast<std::int32_t>(x - left), static_cast<std::int32_t>(y - top),
                            static_cast<std::uint32_t>(attributes.width + left + right),
                            static_cast<std::uint32_t>(attributes.height + top + bottom)};
  return answers;
}

void X11Window::unminimize() { show(); }

void X11Window::show() {
  std::lock_guard lock(mutex_);
  if (const Window w = impl_->window()) {
    XMapRaised(impl_->display, w);
    XFlush(impl_->display);
  }
}

void X11Window::focus() {
  std::lock_guard lock(mutex_);
  // Source 2: a pager-like request, which window managers honour over focus-stealing rules.
  if (const Window w = impl_->window()) impl_->client_message(w, "_NET_ACTIVE_WINDOW", 2, 0, 0);
}

void X11Window::request_attention() {
  std::lock_guard lock(mutex_);
  if (const Window w = impl_->window()) {
    // The flag is only added here; no call in this class removes it.
    impl_->send_state(w, kAdd, "_NET_WM_STATE_DEMANDS_ATTENTION");
  }
}

void X11Window::set_always_on_top(bool on_top) {
  std::lock_guard lock(mutex_);
  if (const Window w = impl_->window()) {
    impl_->send_state(w, on_top ? kAdd : kRemove, "_NET_WM_STATE_ABOVE");
  }
}

void X11Window::minimize() {
  std::lock_guard lock(mutex_);
  if (const Window w = impl_->window()) {
    // XIconifyWindow asks the window manager to iconify the window through a WM_CHANGE_STATE
    // message to the root.
    XIconifyWindow(impl_->display, w, DefaultScreen(impl_->display));
    XFlush(impl_->display);
  }
}

}  // namespace crv::veltrin
