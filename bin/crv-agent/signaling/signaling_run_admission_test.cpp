// The admission handlers on their own, for the paths that need a running session (the run
// itself is tested against a server in signaling_run_test.cpp).
#include "crv-agent/signaling/signaling_run_admission.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"

namespace crv {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  async::FakeClock clock;
  AgentStateParts parts = make_agent_state(StatusValue{}, false);
  std::pair<OutgoingSender, OutgoingReceiver> queue = async::make_queue<Outgoing>();
  AdmissionContext context{parts.writer, parts.state->pipe_client_count, queue.first, clock};
  Admission admission;

  void start_session(const std::string& id) {
    admission.active_session_id = id;
    parts.writer.set_session_active(true);
  }
  std::vector<Outgoing> sent() {
    std::vector<Outgoing> out;
    while (auto m = queue.second.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

const incoming::Request kRequest{"s2", Viewer{"u1", "a@example.com", "Ann", "web"}, "device",
                                 Grant{true, true, false}, 1700000000999};

TEST(SignalingRunAdmission, ARunningSessionRefusesRequestsBusyEvenWithoutAnApprover) {
  struct Case {
    bool session;
    std::uint32_t clients;
    std::optional<EndReason> refused;  // nullopt: published
  };
  const Case cases[] = {
      {true, 0, EndReason::Busy},
      {true, 2, EndReason::Busy},
      {false, 0, EndReason::NoApprover},
      {false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.session << " " << c.clients);
    Fixture f;
    if (c.session) f.start_session("s1");
    f.parts.state->pipe_client_count = c.clients;
    handle_session_request(f.admission, f.context, kRequest);
    if (c.refused) {
      EXPECT_EQ(f.sent(), (std::vector<Outgoing>{outgoing::SessionReject{"s2", *c.refused}}));
      EXPECT_FALSE(f.admission.pending);
      EXPECT_FALSE(f.parts.writer.session_state().approval);
    } else {
      EXPECT_TRUE(f.sent().empty());
      ASSERT_TRUE(f.admission.pending);
      EXPECT_EQ(f.parts.writer.session_state().approval,
                (PendingApproval{"s2", ViewerInfo{"u1", "Ann", "a@example.com", "web"}, 1700000000,
                                 Permissions{true, true, true, false}, kStatusModeDevice}));
    }
  }
}

TEST(SignalingRunAdmission, TheActiveSessionEndsOnceWithTheRightReport) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> event;
    std::vector<Outgoing> sent;
    bool still_active;
  };
  const Case cases[] = {
      {"ended by itself",
       [](Fixture& f) {
         handle_session_ended(f.admission, f.context, {"s1", 0, EndReason::IceTimeout});
       },
       {outgoing::SessionEnd{"s1", EndReason::IceTimeout}},
       false},
      {"report of another session",
       [](Fixture& f) {
         handle_session_ended(f.admission, f.context, {"s0", 0, EndReason::User});
       },
       {},
       true},
      {"local end",
       [](Fixture& f) {
         handle_end_session(f.admission, f.context, session_command::EndSession{"s1"});
         // The driver's later report finds no session.
         handle_session_ended(f.admission, f.context, {"s1", 0, EndReason::User});
       },
       {outgoing::SessionEnd{"s1", EndReason::Host}},
       false},
      {"ended by the peer",
       [](Fixture& f) {
         handle_peer_session_end(f.admission, f.context, incoming::End{"s1", "CLOSED"});
       },
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start_session("s1");
    c.event(f);
    EXPECT_EQ(f.sent(), c.sent);
    EXPECT_EQ(f.admission.active_session_id.has_value(), c.still_active);
    EXPECT_EQ(f.parts.writer.status().in_session, c.still_active);
  }
}

TEST(SignalingRunAdmission, PauseEndsTheSessionAndLetsTheWriterSendItFirst) {
  boost::asio::io_context io;
  Fixture f;
  auto resumed = async::testing::start(io, handle_pause(f.admission, f.context, {false}));
  async::run_until_idle(io);
  ASSERT_TRUE(resumed->value);
  EXPECT_FALSE(*resumed->value) << "resuming is the loop's business";

  f.start_session("s1");
  auto paused = async::testing::start(io, handle_pause(f.admission, f.context, {true}));
  async::run_until_idle(io);
  EXPECT_EQ(f.sent(), (std::vector<Outgoing>{outgoing::SessionEnd{"s1", EndReason::Host}}));
  EXPECT_FALSE(f.parts.writer.status().in_session);
  f.clock.advance(199ms);
  async::run_until_idle(io);
  EXPECT_FALSE(paused->done);
  f.clock.advance(1ms);
  async::run_until_idle(io);
  ASSERT_TRUE(paused->value);
  EXPECT_TRUE(*paused->value);
}

}  // namespace
}  // namespace crv
