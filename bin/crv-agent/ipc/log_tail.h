// The end of a log file as text, for GetLogs. Blocking file reads; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace crv::ipc {

// The last `size` bytes of folder/name as UTF-8 (every invalid sequence becomes U+FFFD), starting
// at the first whole line when the file is longer than that. Empty when the file cannot be
// opened; a failed read keeps what was read. Never fails.
std::string read_log_tail(const std::filesystem::path& folder, std::uint64_t size,
                          std::string_view name);

// `bytes` with each maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace crv::ipc
