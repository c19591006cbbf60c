// Named OS threads: the workers (capture, media, input, clipboard, audio) name themselves so
// that debuggers and process listings show which worker is which, and the media threads also
// ask for a stack of a given size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace crv {

// Names the calling thread. Best effort: a system without thread names leaves it unnamed, and
// Linux keeps at most 15 bytes of the name.
void name_current_thread(const std::string& name);

// The calling thread's name as the system keeps it; empty when it has none or cannot be read.
std::string current_thread_name();

// A named OS thread with a stack of a given size. The name is set by the thread itself before
// the body runs. An exception that escapes the body ends the thread quietly; whoever waits for
// it learns the outcome through its own channel, not from the thread.
//
// Owned by one object at a time. join() waits for the end; a handle destroyed without join()
// lets the thread run on by itself.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  // Fails with the operating system's error when the thread cannot be created; `body` is then
  // destroyed on the calling thread.
  static Result<NamedThread> start(std::string name, std::size_t stack_bytes,
                                   std::move_only_function<void()> body);

  [[nodiscard]] bool joinable() const { return handle_ != nullptr; }
  // Waits for the thread to end; nothing to do for an empty handle.
  void join();

 private:
  struct Handle;
  explicit NamedThread(std::unique_ptr<Handle> handle);
  void detach();

  std::unique_ptr<Handle> handle_;
};

}  // namespace crv
