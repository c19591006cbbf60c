#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "capture/x11_capturer.h"

namespace crv::capture {
namespace {

constexpr std::string_view kX11Target = "crv_capture::x11";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// Xlib's default error handler ends the process, and errors of a request arrive later than the
// request. A trap swaps in a recording handler and waits for the server's answer. The handler is
// process-wide, so traps are taken one at a time; the recorded code lives on the thread that
// reads the connection's replies, which is the thread holding the trap.
std::mutex trap_mutex;
thread_local int trapped_code = 0;

int record_x_error(Display*, XErrorEvent* event) {
  if (trapped_code == 0) trapped_code = event->error_code;
  return 0;
}

class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display) : lock_(trap_mutex), display_(display) {
    XSync(display_, False);
    trapped_code = 0;
    previous_ = XSetErrorHandler(record_x_error);
  }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  ~XErrorTrap() { finish(); }

  // The first error of the requests made since the trap was set, 0 when there was none.
  int finish() {
    if (!done_) {
      XSync(display_, False);
      XSetErrorHandler(previous_);
      done_ = true;
    }
    return trapped_code;
  }

 private:
  std::lock_guard<std::mutex> lock_;
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
  bool done_ = false;
};

CaptureError x_error(Display* display, std::string_view step, int code) {
  char text[256] = {};
  XGetErrorText(display, code, text, sizeof text);
  return CaptureError::os(std::string(step) + ": " + text);
}

CaptureResult<DisplayPtr> open_display(const std::string& name) {
  DisplayPtr display(XOpenDisplay(name.c_str()));
  if (!display) return std::unexpected(CaptureError::os("XOpenDisplay: cannot open " + name));
  return display;
}

std::vector<MonitorInfo> monitors_of(Display* display) {
  const int screen = DefaultScreen(display);
  return {MonitorInfo{DisplayString(display),
                      {0, 0, static_cast<std::uint32_t>(DisplayWidth(display, screen)),
                       static_cast<std::uint32_t>(DisplayHeight(display, screen))},
                      0,
                      true}};
}

// One colour channel of a pixel, scaled to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<std::uint8_t>(bits >= 8 ? value >> (bits - 8)
                                             : value * 255 / ((1ul << bits) - 1));
}

// BGRA rows without gaps from an image of the server's layout.
void copy_image(XImage* image, Frame& frame) {
  const std::size_t row = frame.stride;
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
      image->green_mask == 0xff00 && image->blue_mask == 0xff) {
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::memcpy(frame.data.data() + y * row,
                  image->data + static_cast<std::size_t>(y) * image->bytes_per_line, row);
    }
    return;
  }
  std::uint8_t* out = frame.data.data();
  for (std::uint32_t y = 0; y < frame.height; ++y) {
    for (std::uint32_t x = 0; x < frame.width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      out[0] = channel(pixel, image->blue_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->red_mask);
      out[3] = 255;
    }
  }
}

}  // namespace

struct X11Capturer::Impl {
  DisplayPtr display;
  Window root = 0;
  MonitorInfo info;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_grab;
  CursorState cursor;
  // Shared-memory image, when the server accepted the segment.
  ImagePtr shm_image;
  XShmSegmentInfo shm{};
  bool shm_attached = false;

  Impl() { shm.shmid = -1; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() { release_shm(); }

  void release_shm() {
    if (shm_attached) {
      XShmDetach(display.get(), &shm);
      XSync(display.get(), False);
      shm_attached = false;
    }
    if (shm_image) {
      shm_image->data = nullptr;  // the segment is not XDestroyImage's to free
      shm_image.reset();
    }
    if (shm.shmaddr != nullptr) shmdt(shm.shmaddr);
    if (shm.shmid != -1) shmctl(shm.shmid, IPC_RMID, nullptr);
    shm = {};
    shm.shmid = -1;
  }

  // False when the server cannot share memory with us (another host, no extension).
  bool start_shm() {
    Display* d = display.get();
    if (!XShmQueryExtension(d)) return false;
    const int screen = DefaultScreen(d);
    shm_image.reset(XShmCreateImage(d, DefaultVisual(d, screen),
                                    static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                                    nullptr, &shm, info.rect.width, info.rect.height));
    if (!shm_image) return false;
    shm.shmid =
        shmget(IPC_PRIVATE, static_cast<std::size_t>(shm_image->bytes_per_line) * shm_image->height,
               IPC_CREAT | 0600);
    if (shm.shmid == -1) {
      release_shm();
      return false;
    }
    void* address = shmat(shm.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      release_shm();
      return false;
    }
    shm.shmaddr = shm_image->data = static_cast<char*>(address);
    shm.readOnly = False;
    XErrorTrap trap(d);
    const Bool attached = XShmAttach(d, &shm);
    const int code = trap.finish();
    // Marked for removal now, so the segment goes away with the last attachment even after a
    // crash; attached ends keep it alive until then.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    shm.shmid = -1;
    if (!attached || code != 0) {
      release_shm();
      return false;
    }
    shm_attached = true;
    return true;
  }

  void read_pointer() {
    Window root_return = 0;
    Window child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    const bool on_screen = XQueryPointer(display.get(), root, &root_return, &child, &root_x,
                                         &root_y, &win_x, &win_y, &mask) == True;
    const std::int32_t x = root_x - info.rect.x;
    const std::int32_t y = root_y - info.rect.y;
    if (x != cursor.x || y != cursor.y || on_screen != cursor.visible) {
      cursor.x = x;
      cursor.y = y;
      cursor.visible = on_screen;
      ++cursor.serial;
    }
  }

  CaptureResult<Frame> grab() {
    Display* d = display.get();
    Frame frame;
    frame.width = info.rect.width;
    frame.height = info.rect.height;
    frame.stride = frame.width * 4;
    frame.data.resize(static_cast<std::size_t>(frame.stride) * frame.height);
    if (shm_image) {
      XErrorTrap trap(d);
      const Bool ok = XShmGetImage(d, root, shm_image.get(), info.rect.x, info.rect.y, AllPlanes);
      if (const int code = trap.finish(); !ok || code != 0) {
        return std::unexpected(x_error(d, "XShmGetImage", code));
      }
      copy_image(shm_image.get(), frame);
    } else {
      XErrorTrap trap(d);
      ImagePtr image(XGetImage(d, root, info.rect.x, info.rect.y, info.rect.width, info.rect.height,
                               AllPlanes, ZPixmap));
      if (const int code = trap.finish(); !image || code != 0) {
        return std::unexpected(x_error(d, "XGetImage", code));
      }
      copy_image(image.get(), frame);
    }
    frame.timestamp = frame_timestamp(created, std::chrono::steady_clock::now());
    return frame;
  }
};

std::optional<std::string> x11_display_from_environment() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  if (!open_display(name)) return std::nullopt;
  return std::string(name);
}

CaptureResult<std::vector<MonitorInfo>> x11_list_monitors(const std::string& display) {
  auto d = open_display(display);
  if (!d) return std::unexpected(std::move(d.error()));
  return monitors_of(d->get());
}

CaptureResult<std::unique_ptr<X11Capturer>> x11_capturer_new(const std::string& display,
                                                             std::optional<std::uint32_t> index,
                                                             X11CaptureOptions options) {
  auto impl = std::make_unique<X11Capturer::Impl>();
  auto d = open_display(display);
  if (!d) return std::unexpected(std::move(d.error()));
  impl->display = std::move(*d);
  auto chosen = choose_monitor(monitors_of(impl->display.get()), index);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  impl->info = std::move(*chosen);
  impl->root = RootWindow(impl->display.get(), DefaultScreen(impl->display.get()));
  const bool shm = options.use_shm && impl->start_shm();
  log::info(kX11Target, "X11 capture started", {{"monitor", impl->info.name}, {"shm", shm}});
  return std::make_unique<X11Capturer>(std::move(impl));
}

X11Capturer::X11Capturer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Capturer::~X11Capturer() = default;

const MonitorInfo& X11Capturer::info() const { return impl_->info; }
const CursorState& X11Capturer::cursor() const { return impl_->cursor; }
bool X11Capturer::uses_shm() const { return impl_->shm_attached; }

CaptureResult<std::optional<Frame>> X11Capturer::capture(std::chrono::nanoseconds timeout) {
  if (impl_->last_grab && timeout > std::chrono::nanoseconds{0}) {
    std::this_thread::sleep_for(timeout);
  }
  impl_->last_grab = std::chrono::steady_clock::now();
  impl_->read_pointer();
  auto frame = impl_->grab();
  if (!frame) return std::unexpected(std::move(frame.error()));
  return std::optional<Frame>(std::move(*frame));
}

}  // namespace crv::capture
