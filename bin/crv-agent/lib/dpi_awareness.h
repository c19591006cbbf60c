// Makes the process per-monitor DPI aware (v2) so that capture and input use physical pixels.
// A failure is ignored: the agent goes on.
#pragma once

namespace crv {
void make_process_dpi_aware();
}  // namespace crv
