// Process helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace crv {

std::uint32_t current_process_id();
// Full path of the running executable.
Result<std::filesystem::path> current_executable_path();
// Blocks until the process with this id has ended. Fails when it cannot be watched (for
// example when no such process exists, or for id 0).
Result<void> wait_for_process_exit(std::uint32_t pid);
// The program's arguments after the program name, as UTF-8. Windows takes them from the
// process's UTF-16 command line (argv holds them in the ANSI code page); Linux from argv.
std::vector<std::string> process_arguments(int argc, char** argv);

// What the running process holds now: open descriptors (handles on Windows) and threads.
struct ProcessUsage {
  std::size_t handles = 0;
  std::size_t threads = 0;
  bool operator==(const ProcessUsage&) const = default;
};
Result<ProcessUsage> current_process_usage();

}  // namespace crv
