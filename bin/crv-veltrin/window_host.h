// The desktop side of the shell: window `main` showing the embedded web UI, the event loop that
// runs it, the single-instance guard and the bridge that carries UI commands in and "vl:change"
// out. Windows: a frameless Win32 window hosting the system web view. Linux: a loopback HTTP
// bridge serving the page to a browser window in app mode.
//
// Threads: create_window_host, run and create_main_window on the main thread (the event-loop
// thread); the ShellApp callbacks are called there. The window requests and emit_state_change
// may be called from any thread: they are handed to the event-loop thread and not awaited.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv::veltrin {

enum class WindowEvent { Moved, Resized, FocusChanged };

// Physical pixels of the virtual screen.
struct OuterRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OuterRect&) const = default;
};

// Answers about window `main`; nullopt where a query failed.
struct WindowQueries {
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<OuterRect> outer;
};

// A command's result for the page: JSON text, or the text of a rejection.
using CommandResult = std::expected<std::string, std::string>;
using CommandReply = std::function<void(CommandResult)>;

class WindowHost;

// What the host calls, always on the event-loop thread.
class ShellApp {
 public:
  virtual ~ShellApp() = default;
  // Once, as soon as the event loop is ready; an error ends the process with exit code 101.
  virtual Result<void> setup(WindowHost& host) = 0;
  virtual void on_second_instance() = 0;
  // Once, when the event loop is about to end after window `main` has closed.
  virtual void on_exit() = 0;
  virtual void on_main_window_event(WindowEvent event) = 0;
  // One UI call; `reply` may be called later from any thread. A name that is not a command
  // is answered with the host's command-not-found rejection by the app itself.
  virtual void dispatch(std::string_view command, std::string_view args_json,
                        CommandReply reply) = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Creates window `main` (title "Corvane Veltrin", 440 x 620, centred, frameless, not
  // resizable, excluded from screen capture) showing the embedded page.
  virtual Result<void> create_main_window() = 0;
  // Runs the event loop: setup first, then until window `main` has closed; returns the exit code.
  virtual int run() = 0;

  virtual bool main_window_exists() = 0;
  virtual WindowQueries query_main_window() = 0;
  virtual void unminimize() = 0;
  virtual void show() = 0;
  virtual void set_focus() = 0;
  // Flashes the caption and taskbar button until the window comes to the foreground.
  virtual void request_attention() = 0;
  virtual void set_always_on_top(bool on_top) = 0;
  // Sends "vl:change" with `payload` to the page of window `main`. False when it could not be
  // handed on (no page yet).
  virtual bool emit_state_change(std::string payload) = 0;
};

// The host, with the single-instance guard taken. nullptr when another shell runs in this
// session: the guard has handed over to it (its on_second_instance runs) and this process ends
// with exit code 0. An error when the host could not be set up.
Result<std::unique_ptr<WindowHost>> create_window_host(ShellApp& app);

// Whether the system web view can run here (Windows: the runtime is installed). When it cannot,
// tells the person and opens the download page.
bool web_view_available();

// Opens `url` in the default browser; failures are not detected.
void open_in_browser(const std::string& url);

}  // namespace crv::veltrin
