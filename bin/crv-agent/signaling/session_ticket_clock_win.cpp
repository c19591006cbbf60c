/*
 * Windows unix_now: reads the precise system file time and converts it with
 * unix_seconds_from_file_time.
 */
#include <windows.h>

#include "crv-agent/signaling/session_ticket.h"

namespace crv {

std::int64_t unix_now() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  return unix_seconds_from_file_time(static_cast<std::uint64_t>(ft.dwHighDateTime) << 32 |
                                     ft.dwLowDateTime);
}

}  // namespace crv
