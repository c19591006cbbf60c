// File helpers with the guarantees the data folder needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

// Paths and UTF-8 text (paths are UTF-16 on Windows).
std::string path_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_path(std::string_view text);

// The whole file, or nullopt when it does not exist; other failures are the OS error.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// Who may read a written file. Linux: mode 0600 or 0644. Windows: no effect, a new file takes
// the rights its folder passes on (the data folders carry their own descriptors).
enum class FileAccess { OwnerOnly, ReadableByAll };

// Writes the bytes to a temporary file in the same folder, flushes it to disk and renames it over
// `path`. A failure at any step leaves the previous file as it was.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   FileAccess access = FileAccess::OwnerOnly);

// Renames `from` over `to`, replacing an existing file (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename(2) elsewhere).
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace crv
