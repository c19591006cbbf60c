#include "crv-agent/ipc/ipc_access.h"

#include <type_traits>
#include <variant>

namespace crv::ipc {

std::optional<const char*> privileged_request_code(const proto::IpcBody& body) {
  return std::visit(
      [](const auto& request) -> std::optional<const char*> {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, proto::RegisterDevice>) return "REGISTER_FAILED";
        if constexpr (std::is_same_v<T, proto::SetCredentials>) return "SET_CREDENTIALS_FAILED";
        if constexpr (std::is_same_v<T, proto::ClearCredentials>) return "CLEAR_FAILED";
        if constexpr (std::is_same_v<T, proto::SetPaused>) return "PAUSE_FAILED";
        if constexpr (std::is_same_v<T, proto::InstallUpdate>) return "UPDATE_FAILED";
        if constexpr (std::is_same_v<T, proto::GetLogs>) return "LOGS_UNAVAILABLE";
        return std::nullopt;
      },
      body);
}

bool answers_for_console(const proto::IpcBody& body) {
  return std::holds_alternative<proto::ApprovalResponse>(body) ||
         std::holds_alternative<proto::UpdatePermissions>(body) ||
         std::holds_alternative<proto::EndSession>(body) ||
         std::holds_alternative<proto::SetProtectedRegions>(body);
}

}  // namespace crv::ipc
