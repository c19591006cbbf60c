// Stand-in: X11 has no per-process DPI virtualisation, so there is nothing to switch on.
#include "crv-agent/lib/dpi_awareness.h"

namespace crv {
void make_process_dpi_aware() {}
}  // namespace crv
