// Who may answer for the console on the machine pipe: clients in the agent's own session, or
// administrators and SYSTEM.
#include "crv-agent/ipc/ipc_access.h"

#include <gtest/gtest.h>

namespace crv::ipc {
namespace {

struct Peer {
  const char* name;
  bool privileged;
  bool in_agent_session;
};

TEST(IpcAccessTest, OnlyTheAgentsOwnSessionOrAnAdministratorAnswersForTheConsole) {
  const proto::IpcBody console[] = {
      proto::ApprovalResponse{"s1", true, std::nullopt},
      proto::UpdatePermissions{"s1", proto::Permissions{true, true, false, false}},
      proto::EndSession{"s1"},
      proto::SetProtectedRegions{},
  };
  const proto::IpcBody everyones[] = {proto::GetStatus{}, proto::RefreshSupportCode{},
                                      proto::CheckForUpdate{}, proto::ProveIdentity{}};
  // A client in another session that is no administrator is refused; anyone else is served.
  const Peer peers[] = {
      {"user in the agent's session", false, true},
      {"user in another session", false, false},
      {"administrator in another session", true, false},
      {"administrator in the agent's session", true, true},
  };
  for (const bool machine : {true, false}) {
    for (const auto& peer : peers) {
      const auto refusal = [&](const proto::IpcBody& body) {
        return access_refusal(
            body, machine, [&] { return peer.privileged; }, [&] { return peer.in_agent_session; });
      };
      const bool refused = machine && !peer.privileged && !peer.in_agent_session;
      for (const auto& body : console) {
        const auto got = refusal(body);
        EXPECT_EQ(got.has_value(), refused)
            << peer.name << " machine " << machine << " body " << body.index();
        if (got) {
          EXPECT_EQ(*got, (proto::IpcError{kConsoleRequestRefused, kAccessDenied}));
        }
      }
      for (const auto& body : everyones) {
        EXPECT_FALSE(refusal(body).has_value()) << peer.name << " body " << body.index();
      }
      // Its own session does not let a user change the agent.
      EXPECT_EQ(refusal(proto::SetPaused{true}).has_value(), machine && !peer.privileged)
          << peer.name;
    }
  }
}

}  // namespace
}  // namespace crv::ipc
