#include "base/log.h"

namespace crv::log {

// Terminals on Linux understand ANSI sequences as they are.
void enable_console_colours() {}

}  // namespace crv::log
