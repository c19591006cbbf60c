// Stand-in for Windows input desktops: an X session has one desktop and no secure sign-in
// desktop, so every thread is always on the input desktop, named "Default" as the user's desktop
// is on Windows. It never switches and never fails.
#include "capture/input_desktop.h"

namespace crv::capture {

std::optional<std::string> current_desktop_name() { return "Default"; }

std::expected<DesktopSwitch, std::string> switch_to_input_desktop() {
  return DesktopSwitch{DesktopSwitch::Kind::NoSwitchNeeded, {}};
}

}  // namespace crv::capture
