// The support-mode agent lives only as long as the shell that started it: a detached OS thread
// waits for the shell's process and ends this process with exit code 0 when it is gone. Ending
// is immediate: no session is closed and nothing is sent.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace crv {

enum class ParentWait {
  NotFound,    // the process could not be opened (gone already, or a wrong id)
  Ended,       // it ended
  WaitFailed,  // it was opened but the wait failed
};

// Blocks until the process has ended (platform part).
ParentWait wait_for_parent(std::uint32_t pid);

// Waits for the process, logs why, and ends this process with exit code 0.
[[noreturn]] void watch_parent_process(std::uint32_t pid);

// Starts watch_parent_process on a detached thread; fails only when the thread cannot be made.
Result<void> start_parent_watch(std::uint32_t pid);

}  // namespace crv
