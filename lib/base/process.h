// Process helpers.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace crv {

std::uint32_t current_process_id();
// Full path of the running executable.
Result<std::filesystem::path> current_executable_path();
// Blocks until the process with this id has ended. Fails when it cannot be watched (for
// example when no such process exists).
Result<void> wait_for_process_exit(std::uint32_t pid);

}  // namespace crv
