// Log files: "<base>.log" in a folder, with the previous run's file kept as "<base>.old.log".
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace crv::log {

// Creates the folder (and its parents), moves an existing "<base>.log" over "<base>.old.log"
// (a failed move is ignored) and opens a new, empty "<base>.log" that other processes may read,
// write and delete while it is open. Each line is written with one write call.
Result<std::unique_ptr<Sink>> open_log_file(const std::filesystem::path& folder,
                                            std::string_view base_name);

// Platform part: opens (creating or emptying) the file for writing with shared access.
Result<std::unique_ptr<Sink>> open_shared_log_sink(const std::filesystem::path& path);

}  // namespace crv::log
