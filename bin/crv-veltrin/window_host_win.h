// The Windows window host with the time that creating its web view may take before the person is
// told; create_window_host gives it kWebViewCreationLimit.
#pragma once

#include <chrono>
#include <memory>

#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

inline constexpr std::chrono::milliseconds kWebViewCreationLimit{30'000};

Result<std::unique_ptr<WindowHost>> create_window_host(ShellApp& app,
                                                       std::chrono::milliseconds web_view_limit);

}  // namespace crv::veltrin
