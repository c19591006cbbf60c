// Starts a verified installer: the program is `installer`, its only argument "--update", its
// working folder `folder`. No handle of the agent is passed on, and nothing waits for it or
// watches it afterwards.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace crv {

// Fails with the operating system's error of the start.
Result<void> start_installer(const std::filesystem::path& installer,
                             const std::filesystem::path& folder);

}  // namespace crv
