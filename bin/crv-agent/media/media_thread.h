// A named OS thread with a stack of a given size, for the session's worker threads. The name is
// set by the thread itself before the body runs (Linux keeps at most 15 bytes of it). An
// exception that escapes the body ends the thread quietly; whoever waits for it learns the
// outcome through its own channel, not from the thread.
//
// Owned by one object at a time. join() waits for the end; a handle destroyed without join()
// lets the thread run on by itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace crv::media {

// The stack of every media thread unless the process asks for another size.
inline constexpr std::size_t kMediaThreadStack = 2 * 1024 * 1024;

// The process-wide minimum-stack setting: a decimal byte count in this variable sizes the
// stacks of the session's worker threads.
inline constexpr std::string_view kMinStackVariable = "CRV_MIN_STACK";

// The size a setting gives: its decimal value, or kMediaThreadStack when it is unset or not a
// plain decimal number that fits.
std::size_t media_thread_stack(const std::optional<std::string>& setting);

// The process's media thread stack, read once per process.
std::size_t media_thread_stack();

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

// The calling thread's name as the system keeps it; empty when it has none or cannot be read.
std::string current_thread_name();

}  // namespace crv::media
