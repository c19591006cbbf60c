// Following the input desktop: the desktop that receives the user's input changes, for example
// to the sign-in screen or an elevation prompt, and a thread that captures or injects input must
// be attached to it to act on it.
//
// Both functions act on the calling thread only. A thread keeps the desktop handle of its last
// switch until it switches again; the handle is closed when the thread ends.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace crv::capture {

struct DesktopSwitch {
  enum class Kind { NoSwitchNeeded, Switched };
  Kind kind = Kind::NoSwitchNeeded;
  std::string name;  // Switched: the input desktop's name, empty when it could not be read
};

// The name of the desktop the calling thread is attached to; nullopt when it cannot be read.
std::optional<std::string> current_desktop_name();

// Attaches the calling thread to the current input desktop unless it is on it already. The
// error is a text naming the failing step: "OpenInputDesktop: ..." or "SetThreadDesktop(<name>):
// ...".
std::expected<DesktopSwitch, std::string> switch_to_input_desktop();

}  // namespace crv::capture
