// The stack size of the session's media threads (NamedThread from lib/base runs them).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/thread.h"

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

using crv::current_thread_name;
using crv::NamedThread;

}  // namespace crv::media
