// unix_now on Linux: CLOCK_REALTIME stands in for the precise system time of Windows.
#include <time.h>

#include "crv-agent/signaling/session_ticket.h"

namespace crv {

std::int64_t unix_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  // tv_sec is already rounded down (tv_nsec is never negative).
  return ts.tv_sec < 0 ? 0 : static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace crv
