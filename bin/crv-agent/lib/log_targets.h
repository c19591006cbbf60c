// The log targets the agent's subsystems write under; a filter such as "crv_agent::session=debug"
// picks them by these names.
#pragma once

#include <string_view>

namespace crv {

inline constexpr std::string_view kAgentTarget = "crv_agent";
inline constexpr std::string_view kSessionTarget = "crv_agent::session";
inline constexpr std::string_view kServiceTarget = "crv_agent::service";
inline constexpr std::string_view kIpcTarget = "crv_agent::ipc";

}  // namespace crv
