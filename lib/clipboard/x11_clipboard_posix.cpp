/*
 * Backs X11Clipboard with one Xlib connection, a hidden 1x1 window and a service thread. The
 * thread blocks in poll on the connection and a self-pipe, then under the mutex handles every
 * queued event: XFixes owner changes bump the sequence, SelectionClear drops our ownership,
 * SelectionRequest is answered from owned_text, and SelectionNotify completes a pending read.
 * read_text and set_text take the same mutex to make their requests and then write the pipe,
 * because their round trips can leave events queued inside Xlib where poll on the socket alone
 * would not see them.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "clipboard/x11_clipboard.h"

namespace crv::clipboard {
namespace {

// How long a read waits for the selection's owner to answer.
constexpr std::chrono::seconds kReadTimeout{1};

}  // namespace

struct X11Clipboard::Impl {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0;
  Atom utf8 = 0;
  Atom targets = 0;
  Atom incr = 0;
  Atom property = 0;  // where owners put the text we asked for
  int fixes_event_base = 0;
  int wake_read = -1;
  int wake_write = -1;
  std::thread service;

  // Atomic because sequence_number() reads it without the mutex while the service thread
  // increments it.
  std::atomic<std::uint32_t> sequence{1};

  // Everything below and every Xlib call are guarded by `mutex`.
  std::mutex mutex;
  // Signalled by the service thread once it has stored a read's result.
  std::condition_variable read_done;
  bool stopping = false;
  bool owner = false;
  std::string owned_text;
  // True while a read waits; only then is a SelectionNotify taken as its answer.
  bool reading = false;
  // Set by handle(), then taken and reset by read_text().
  std::optional<Result<std::string>> read_result;

  ~Impl() {
    if (service.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      wake();
      service.join();
    }
    if (display != nullptr) {
      if (window != 0) XDestroyWindow(display, window);
      XCloseDisplay(display);
    }
    if (wake_read >= 0) close(wake_read);
    if (wake_write >= 0) close(wake_write);
  }

  void wake() const {
    const char byte = 1;
    // The pipe is non-blocking, so a write that fails on a full pipe is ignored: the unread bytes
    // already wake poll.
    [[maybe_unused]] const auto n = write(wake_write, &byte, 1);  // a full pipe wakes anyway
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_read, POLLIN, 0}};
      // Waits with no timeout for data on the socket or a wake byte.
      poll(fds, 2, -1);
      if (fds[1].revents != 0) {
        char drain[64];
        // Drains every pending wake byte so that the next poll blocks again.
        while (read(wake_read, drain, sizeof drain) > 0) {
        }
      }
      std::lock_guard lock(mutex);
      if (stopping) return;
      // Handles events already read into Xlib's queue as well, including those queued during other
      // threads' round trips.
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
      }
    }
  }

  void handle(XEvent& event) {
    if (event.type == fixes_event_base + XFixesSelectionNotify) {
      // Every ownership change of CLIPBOARD counts, the one set_text makes included, so placing a
      // text also moves the number.
      ++sequence;
    } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard) {
      // Another client took the selection; reads now go to that owner.
      owner = false;
      owned_text.clear();
    } else if (event.type == SelectionRequest) {
      answer(event.xselectionrequest);
    } else if (event.type == SelectionNotify && reading &&
               event.xselection.selection == clipboard) {
      read_result = take_property(event.xselection.property);
      reading = false;
      read_done.notify_all();
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Clients older than ICCCM 2 name no property: the target doubles as one.
    const Atom property = request.property == None ? request.target : request.property;
    // Only while we own CLIPBOARD are TARGETS and UTF8_STRING served; any other request gets a
    // reply with property None, which refuses it.
    if (owner && request.selection == clipboard) {
      if (request.target == targets) {
        // The list of targets offered, set as an ATOM property in format 32.
        const Atom offered[] = {targets, utf8};
        XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = property;
      } else if (request.target == utf8) {
        XChangeProperty(display, request.requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_text.data()),
                        static_cast<int>(owned_text.size()));
        reply.property = property;
      }
    }
    XEvent out{};
    out.xselection = reply;
    // The reply is sent on refusal too, so the requestor is not left waiting.
    XSendEvent(display, request.requestor, False, NoEventMask, &out);
    XFlush(display);
  }

  Result<std::string> take_property(Atom reply_property) {
    if (reply_property == None) return fail("the clipboard holds no text");
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Fetches the whole property and deletes it; the length argument counts 32-bit units, so
    // LONG_MAX / 4 asks for all of it.
    if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return fail("reading the clipboard's text failed");
    }
    std::string text;
    if (data != nullptr) {
      if (format == 8) text.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
    // An INCR type announces an incremental transfer, which is not followed here.
    if (type == incr) return fail("the clipboard's owner sends its text in pieces");
    if (type != utf8 || format != 8) return fail("the clipboard holds no text");
    return text;
  }
};

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name.c_str());
  // Each failure below returns with impl destroyed; no thread runs yet, so its destructor just
  // closes the display.
  if (impl->display == nullptr) return fail("cannot open X display " + display_name);
  Display* d = impl->display;
  int error_base = 0;
  if (!XFixesQueryExtension(d, &impl->fixes_event_base, &error_base)) {
    return fail("X display " + display_name + " lacks the XFixes extension");
  }
  impl->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  impl->clipboard = XInternAtom(d, "CLIPBOARD", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->targets = XInternAtom(d, "TARGETS", False);
  impl->incr = XInternAtom(d, "INCR", False);
  impl->property = XInternAtom(d, "CRV_CLIPBOARD", False);
  // Owner changes, owner-window destruction and owner-client closing all arrive as
  // XFixesSelectionNotify and so bump the sequence.
  XFixesSelectSelectionInput(d, impl->window, impl->clipboard,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Makes sure the server has the window, the atoms and the XFixes selection before the service
  // thread starts.
  XSync(d, False);
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return fail(Error::os("pipe2", errno));
  impl->wake_read = fds[0];
  impl->wake_write = fds[1];
  Impl* raw = impl.get();
  // The thread gets a raw pointer; Impl's destructor joins it before any member it uses is freed.
  impl->service = std::thread([raw] { raw->serve(); });
  return std::make_unique<X11Clipboard>(std::move(impl));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Clipboard::~X11Clipboard() = default;

std::uint32_t X11Clipboard::sequence_number() { return impl_->sequence.load(); }

Result<std::string> X11Clipboard::read_text() {
  Impl& x = *impl_;
  std::unique_lock lock(x.mutex);
  std::string text;
  // While we own the selection the text comes from memory, with no round trip to the server.
  if (x.owner) {
    text = x.owned_text;
  } else {
    if (XGetSelectionOwner(x.display, x.clipboard) == None) {
      x.wake();  // the round trip may have queued events for the service thread
      return fail("the clipboard holds no text");
    }
    x.reading = true;
    x.read_result.reset();
    // Asks the owner to convert CLIPBOARD to UTF8_STRING into our window's property; the answer
    // arrives as a SelectionNotify for the service thread.
    XConvertSelection(x.display, x.clipboard, x.utf8, x.property, x.window, CurrentTime);
    XFlush(x.display);
    x.wake();
    // wait_for releases the mutex so the service thread can store the answer; after one second
    // reading is cleared, so a late answer is ignored.
    if (!x.read_done.wait_for(lock, kReadTimeout, [&] { return x.read_result.has_value(); })) {
      x.reading = false;
      return fail("the clipboard's owner did not answer");
    }
    auto result = std::move(*x.read_result);
    x.read_result.reset();
    if (!result) return result;
    text = std::move(*result);
  }
  // Keeps only what precedes a NUL, as the other backends do, then rejects text that is not valid
  // UTF-8.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (!is_valid_utf8(text)) return fail("the clipboard's text is not valid UTF-8");
  return text;
}

Result<void> X11Clipboard::set_text(std::string_view text) {
  Impl& x = *impl_;
  std::lock_guard lock(x.mutex);
  x.owned_text = std::string(text);
  x.owner = true;
  XSetSelectionOwner(x.display, x.clipboard, x.window, CurrentTime);
  // The owner query is a round trip that confirms the server accepted the ownership, and it may
  // queue events, hence the wake.
  const bool owned = XGetSelectionOwner(x.display, x.clipboard) == x.window;
  x.wake();
  // On refusal the local state is undone so that reads go to the real owner.
  if (!owned) {
    x.owner = false;
    x.owned_text.clear();
    return fail(std::string(kClipboardSetFailed));
  }
  return {};
}

}  // namespace crv::clipboard
