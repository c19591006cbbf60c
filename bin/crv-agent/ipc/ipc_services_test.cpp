// The request services called as the handler calls them, on a private data folder.
#include "crv-agent/ipc/ipc_services.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/async/test_support.h"
#include "base/base64.h"
#include "crv-agent/ipc/ipc_access.h"
#include "crv-agent/ipc/ipc_handler.h"
#include "crv-agent/ipc/ipc_replies.h"
#include "crv-agent/ipc/ipc_test_support.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/lib/test_support.h"
#include "crv-agent/update/update_manifest.h"
#include "crv-proto/ipc_identity.h"

namespace crv::ipc {
namespace {

using testing::MachineModeScope;

// The reply body expected for a refused request.
proto::IpcBody error_body(const char* code, const char* message) {
  return proto::IpcError{code, message};
}

// Null when the reply is not an error, so a test can check only the code or part of the message.
const proto::IpcError* as_error(const proto::IpcBody& body) {
  return std::get_if<proto::IpcError>(&body);
}

// The manifest every scripted job returns; its version and notes reappear in the UpdateInfo
// replies below.
const Manifest kNewer{.product = "desktop",
                      .version = "0.1.8",
                      .file = "setup.exe",
                      .sha256 = std::string(64, 'a'),
                      .size = 1,
                      .notes = "fixes"};

// Update jobs that never touch the network: the check finds kNewer, the installation starts it.
// Each records the API base it was given.
UpdateJobs scripted_updates(std::shared_ptr<std::vector<std::string>> bases = nullptr) {
  // Without a shared list each call records into its own, which nobody reads; tests checking the
  // bases pass one in.
  if (!bases) bases = std::make_shared<std::vector<std::string>>();
  return UpdateJobs{
      .check = [bases](const std::string& base) -> Result<std::optional<Manifest>> {
        bases->push_back(base);
        return kNewer;
      },
      .install = [bases](const std::string& base) -> Result<Manifest> {
        bases->push_back(base);
        return kNewer;
      },
  };
}

// A context as the handler sees it: connection 1, an empty region list, the pipe's machine flag, a
// fixed answer for whether the peer is privileged, and a peer never in the agent's session.
RequestContext context_for(AgentState& state, bool machine, bool privileged,
                           UpdateJobs updates = scripted_updates()) {
  return RequestContext{.state = state,
                        .connection = 1,
                        .regions = ProtectedRegions(),
                        .machine = machine,
                        .peer_privileged = [privileged] { return privileged; },
                        .peer_in_agent_session = [] { return false; },
                        .updates = std::move(updates)};
}

using testing::answered;

// Each test gets a temporary LOCALAPPDATA, so the data folder is `folder()` beneath it, and a
// device agent whose credentials and command channels can be inspected.
class IpcServicesTest : public ::testing::Test {
 protected:
  TempHome home_{"LOCALAPPDATA"};
  AgentStateParts agent_ = testing::device_agent();
  std::filesystem::path folder() const { return home_.path() / "Corvane"; }
};

// A support agent has no credentials channel or pipe key: each of these requests is refused, and
// afterwards there is no pending seed, no data folder and no command sent.
TEST_F(IpcServicesTest, ASupportAgentRefusesAccountRequestsAndChangesNothing) {
  auto support = testing::support_agent();
  auto context = context_for(*support.state, false, false);
  const std::pair<proto::IpcBody, proto::IpcBody> cases[] = {
      {proto::RegisterDevice{}, error_body("UNSUPPORTED", kNoAccountRegistration)},
      {proto::SetCredentials{"d", "s", "https://api.example", "n"},
       error_body("UNSUPPORTED", kNoAccountRegistration)},
      {proto::ClearCredentials{}, error_body("UNSUPPORTED", kNoAccountRegistration)},
      {proto::SetPaused{true}, error_body("UNSUPPORTED", kNoAccountRegistration)},
      {proto::ProveIdentity{{1, 2, 3}}, error_body("UNSUPPORTED", kNoIdentity)},
  };
  for (const auto& [request, reply] : cases) {
    // The variant index names the failing case.
    EXPECT_EQ(answered(context, request), reply) << request.index();
  }
  EXPECT_FALSE(support.state->pending_device_seed.take().has_value());
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_FALSE(support.commands.try_receive().has_value());
}

TEST_F(IpcServicesTest, RegistrationIsRegisterDeviceThenSetCredentials) {
  auto& state = *agent_.state;
  const auto first = std::get<proto::RegisterResult>(register_device(state));
  // The second registration replaces the first seed and key.
  const auto second = std::get<proto::RegisterResult>(register_device(state));
  EXPECT_EQ(second.os, "windows");
  EXPECT_EQ(second.agent_version, "0.1.7");
  EXPECT_EQ(second.machine_fingerprint.size(), 64u);
  // A 32-byte key in padded base64 takes 4 × ceil(32 / 3) = 44 characters.
  EXPECT_EQ(second.public_key.size(), 44u);
  EXPECT_NE(first.public_key, second.public_key);
  // The pending seed is the second one.
  auto seed = state.pending_device_seed.take();
  ASSERT_TRUE(seed.has_value());
  // The taken seed gives the second reply's key, so the first registration can no longer be
  // completed.
  EXPECT_EQ(base64_encode(crypto::as_bytes(crypto::Ed25519KeyPair::from_seed(*seed).public_key())),
            second.public_key);
  // Put back so SetCredentials below has a seed to take.
  state.pending_device_seed.store(*seed);

  // A missing field is refused before the seed is taken, so the corrected request succeeds.
  proto::SetCredentials request{"dev-1", "", "https://api.example/", "PC"};
  // The empty secret is refused, and the seed stays pending because fields are checked first.
  EXPECT_EQ(set_credentials(state, request),
            error_body("SET_CREDENTIALS_FAILED", "device id, secret and API URL are required"));
  request.device_secret = "secret";
  EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(set_credentials(state, request)));
  // Both the file on disk and the update sent to the loop must match the request's fields.
  const StoredCredentials stored{"https://api.example/", "dev-1", "secret", "PC"};
  EXPECT_EQ(*load_credentials(), stored);
  auto sent = agent_.credentials->try_receive();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, CredentialsUpdate(stored));

  // The success took the seed, so repeating the request is refused.
  EXPECT_EQ(set_credentials(state, request),
            error_body("SET_CREDENTIALS_FAILED", "call RegisterDevice first"));
}

TEST_F(IpcServicesTest, ClearCredentialsRemovesTheFileAndTellsTheLoop) {
  auto& state = *agent_.state;
  // The first round removes a file it wrote; the second runs with no file, and both must still
  // succeed and send one empty update.
  for (const bool file_there : {true, false}) {
    if (file_there) {
      std::filesystem::create_directories(folder());
      std::ofstream(folder() / kCredentialsFile) << "{}";
    }
    EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(clear_credentials(state)));
    EXPECT_FALSE(std::filesystem::exists(folder() / kCredentialsFile));
    auto sent = agent_.credentials->try_receive();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, CredentialsUpdate());
  }
}

TEST_F(IpcServicesTest, SetPausedKeepsTheMarkerThenTellsTheRun) {
  auto& state = *agent_.state;
  const auto marker = folder() / kPauseMarkerFile;
  struct Step {
    bool paused;
    bool marker_after;
  };
  // Pausing twice keeps one empty marker; resuming without a marker is still a resume.
  for (const Step step : {Step{true, true}, Step{true, true}, Step{false, false}, Step{false, false}}) {
    EXPECT_TRUE(std::holds_alternative<proto::AgentStatus>(set_paused(state, {step.paused})));
    EXPECT_EQ(std::filesystem::exists(marker), step.marker_after);
    if (step.marker_after) {
      // The marker is empty: only its presence holds the state.
      EXPECT_EQ(std::filesystem::file_size(marker), 0u);
    }
    auto sent = agent_.commands.try_receive();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(*sent, SessionCommand(session_command::Pause{step.paused}));
  }
  // With LOCALAPPDATA unset there is no data folder, so pausing fails before touching the marker
  // or sending a command.
  const TempHome no_folder{"LOCALAPPDATA", std::nullopt};
  EXPECT_EQ(set_paused(state, {true}),
            error_body("PAUSE_FAILED", "no data folder for this agent"));
  EXPECT_FALSE(agent_.commands.try_receive().has_value());
}

// Outside machine mode logs are refused; inside it they are read from the ProgramData data folder.
TEST_F(IpcServicesTest, GetLogsReadsTheTailsOfTheServiceAndAgentLogs) {
  EXPECT_EQ(get_logs({}), error_body("LOGS_UNAVAILABLE", kLogsOnlyInService));

  const MachineModeScope machine(true);
  const TempHome program_data{"ProgramData"};
  const auto logs = program_data.path() / "Corvane" / "logs";
  std::filesystem::create_directories(logs);
  const std::string line(99, 'x');
  {
    std::ofstream agent_log(logs / "agent.log", std::ios::binary);
    for (int i = 0; i < 2000; ++i) agent_log << line << '\n';  // 200,000 bytes
  }
  struct Case {
    std::uint32_t max_bytes;
    std::size_t at_most;
  };
  // 0 gives the default 16,384, 1,000,000 is capped at 65,536, and 150 is taken as asked.
  for (const Case c : {Case{0, 16'384}, Case{1'000'000, 65'536}, Case{150, 150}}) {
    const auto tail = std::get<proto::LogTail>(get_logs({c.max_bytes}));
    // Only agent.log exists, so the service tail is empty rather than a failure.
    EXPECT_EQ(tail.service, "") << c.max_bytes;  // no service log
    EXPECT_LE(tail.agent.size(), c.at_most) << c.max_bytes;
    // The tail drops at most part of one line to start at a line boundary; for 150 it is therefore
    // exactly one 100-byte line.
    EXPECT_GT(tail.agent.size(), c.at_most - 100) << c.max_bytes;
    EXPECT_EQ(tail.agent.substr(0, 100), line + '\n') << c.max_bytes;  // begins with a whole line
  }
}

TEST_F(IpcServicesTest, ProveIdentityNeedsTheKeyAndANonceOf1To64Bytes) {
  const auto key = std::make_shared<const crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
  auto with_key = testing::device_agent(key);
  // agent_ was made without a pipe key.
  EXPECT_EQ(prove_identity(*agent_.state, {{1}}), error_body("UNSUPPORTED", kNoIdentity));
  // 0 and 65 lie just outside the allowed range, 1 and 64 on its ends.
  for (const std::size_t size : {0, 65}) {
    EXPECT_EQ(prove_identity(*with_key.state, {proto::Bytes(size, 7)}),
              error_body("BAD_REQUEST", "nonce must be 1..=64 bytes"))
        << size;
  }
  for (const std::size_t size : {1, 64}) {
    const proto::Bytes nonce(size, 9);
    const auto proof = std::get<proto::IdentityProof>(prove_identity(*with_key.state, {nonce}));
    EXPECT_EQ(proof.signature.size(), 64u);
    // The signature must verify against the key's public half for that nonce.
    EXPECT_TRUE(proto::verify_identity_proof(key->public_key(), nonce, proof.signature)) << size;
  }
}

TEST_F(IpcServicesTest, TheUpdateBaseIsTheRequestedUrlOrTheStoredOne) {
  auto bases = std::make_shared<std::vector<std::string>>();
  // The shared list shows which base, if any, each job was given.
  auto context = context_for(*agent_.state, false, false, scripted_updates(bases));
  // Without a requested URL or credentials nothing is started.
  EXPECT_EQ(answered(context, proto::CheckForUpdate{""}),
            error_body("UPDATE_CHECK_FAILED", "no API address to check for updates"));
  EXPECT_EQ(answered(context, proto::InstallUpdate{""}),
            error_body("UPDATE_FAILED", "no API address to check for updates"));
  EXPECT_TRUE(bases->empty());

  const crypto::Ed25519Seed seed{};
  // From here the stored apiUrl is the fallback base.
  ASSERT_TRUE(store_credentials({"https://stored.example", "d", "s", "n"}, seed).has_value());
  struct Case {
    const char* requested;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"", "https://stored.example"},
      {"HTTPS://upper.example", "https://stored.example"},  // the prefix test is exact
      {"https://api.example/v1", "https://api.example/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost", "http://localhost"},
      {"http://updates.example", std::nullopt},  // never in clear from another machine
  };
  // An accepted base reaches the job once and unchanged; a refused one stops before any job.
  for (const auto& c : cases) {
    bases->clear();
    const auto reply = answered(context, proto::CheckForUpdate{c.requested});
    if (c.base) {
      EXPECT_TRUE(std::holds_alternative<proto::UpdateInfo>(reply)) << c.requested;
      EXPECT_EQ(*bases, std::vector<std::string>{*c.base}) << c.requested;
    } else {
      const auto* error = as_error(reply);
      ASSERT_NE(error, nullptr) << c.requested;
      EXPECT_EQ(error->code, "UPDATE_CHECK_FAILED");
      EXPECT_TRUE(bases->empty()) << c.requested;
    }
  }
}

TEST_F(IpcServicesTest, UpdateRepliesFollowTheJobsOutcome) {
  // An error with inner text under an outer context; the cases below expect only the outer text in
  // the reply.
  const auto failure = [](const char* text) {
    return fail(Error("connection refused").context(text));
  };
  const auto thrown = [](const std::string&) -> Result<Manifest> {
    throw std::runtime_error("boom");
  };
  async::Lane unused_lane;  // `answered` runs the jobs on a lane of its own
  struct Case {
    const char* name;
    UpdateJobs jobs;
    proto::IpcBody request;
    bool machine;
    std::optional<proto::IpcBody> reply;  // nullopt: an error with this code and any text
    const char* code = nullptr;
  };
  const proto::CheckForUpdate check{"https://api.example"};
  const proto::InstallUpdate install{"https://api.example"};
  // Nothing newer: UpdateInfo stays default except `can_install`, which follows machine mode.
  const auto none = [](const std::string&) -> Result<std::optional<Manifest>> {
    return std::nullopt;
  };
  const Case cases[] = {
      {"nothing newer", {.check = none}, check, false, proto::UpdateInfo{}},
      {"nothing newer, service",
       {.check = none},
       check,
       true,
       proto::UpdateInfo{.can_install = true}},
      {"newer", scripted_updates(), check, false, proto::UpdateInfo{true, "0.1.8", "fixes", false}},
      {"check failed, outermost text only",
       {.check = [failure](const std::string&) -> Result<std::optional<Manifest>> {
         return failure("update check failed (HTTP 500)");
       }},
       check,
       true,
       error_body("UPDATE_CHECK_FAILED", "update check failed (HTTP 500)")},
      {"check threw",
       {.check = [](const std::string&) -> Result<std::optional<Manifest>> {
         throw std::runtime_error("boom");
       }},
       check,
       false,
       std::nullopt,
       "UPDATE_CHECK_FAILED"},
      {"installed", scripted_updates(), install, true,
       proto::UpdateInfo{true, "0.1.8", "fixes", true}},
      {"install failed",
       {.install = [failure](const std::string&) -> Result<Manifest> {
         return failure("No update is available");
       }},
       install,
       true,
       error_body("UPDATE_FAILED", "No update is available")},
      {"install threw", {.install = thrown}, install, true, std::nullopt, "UPDATE_FAILED"},
      // The agent's own installation refuses outside machine mode before any network access.
      {"per-user agent", agent_update_jobs(unused_lane), install, false,
       error_body("UPDATE_FAILED",
                  "Updates install through the Corvane service (installed app only)")},
  };
  // The machine flag drives `can_install` and the agent's own installer's refusal; the peer is
  // privileged so no access check refuses.
  for (const auto& c : cases) {
    const MachineModeScope machine(c.machine);
    auto context = context_for(*agent_.state, c.machine, true, c.jobs);
    const auto reply = answered(context, c.request);
    if (c.reply) {
      EXPECT_EQ(reply, *c.reply) << c.name;
    } else {
      // A thrown job gives an error with the request's code whose text contains the exception's
      // message.
      const auto* error = as_error(reply);
      ASSERT_NE(error, nullptr) << c.name;
      EXPECT_EQ(error->code, c.code) << c.name;
      EXPECT_NE(error->message.find("boom"), std::string::npos) << c.name;
    }
  }
}

// One update job at a time for all clients together: a request that finds the lane taken is
// answered at once, and the lane is free again for the request after the job's answer.
TEST_F(IpcServicesTest, AnUpdateRequestWhileAJobRunsIsRefusedAtOnce) {
  // Not machine mode, so the held check replies with `can_install` false.
  const MachineModeScope machine(false);
  boost::asio::io_context io;
  async::Lane lane;
  // The held check blocks inside the lane until the gate opens, keeping the lane taken.
  auto gate = std::make_shared<async::testing::Gate>();
  const async::testing::Gate::OpenOnExit open_on_exit{*gate};
  UpdateJobs jobs = scripted_updates();
  jobs.lane = &lane;
  // Same lane, but its check waits at the gate.
  UpdateJobs held = jobs;
  held.check = [gate](const std::string&) -> Result<std::optional<Manifest>> {
    gate->pass();
    return kNewer;
  };
  const proto::CheckForUpdate check{"https://api.example"};
  const proto::InstallUpdate install{"https://api.example"};

  auto running = async::testing::start(io, check_for_update(held, check));
  while (gate->waiting() == 0) io.poll();
  auto checking = async::testing::start(io, check_for_update(jobs, check));
  auto installing = async::testing::start(io, install_update(jobs, install));
  // One poll answers both new requests: the refusal does not wait for the held job.
  io.poll();
  ASSERT_TRUE(checking->value && installing->value);
  EXPECT_EQ(*checking->value, error_body("UPDATE_CHECK_FAILED", kUpdateBusy));
  EXPECT_EQ(*installing->value, error_body("UPDATE_FAILED", kUpdateBusy));

  gate->open();
  io.run();
  ASSERT_TRUE(running->value);
  EXPECT_EQ(*running->value, (proto::IpcBody(proto::UpdateInfo{true, "0.1.8", "fixes", false})));
  // The lane is free again, so this installation runs; `restart` is needed because `run` returned
  // once it ran out of work.
  auto after = async::testing::start(io, install_update(jobs, install));
  io.restart();
  io.run();
  ASSERT_TRUE(after->value);
  EXPECT_EQ(*after->value, (proto::IpcBody(proto::UpdateInfo{true, "0.1.8", "fixes", true})));
}

// On the machine pipe an unprivileged peer is denied each request that has a refusal code, under
// that code, and served the others; off that pipe, or when privileged, nothing is denied.
TEST_F(IpcServicesTest, OnTheMachinePipeOnlyAdministratorsChangeTheAgent) {
  const MachineModeScope machine_flag(true);
  const TempHome program_data{"ProgramData"};
  struct Case {
    proto::IpcBody request;
    const char* refusal;  // the code an unprivileged client gets; null when anyone is served
  };
  const Case cases[] = {
      {proto::RegisterDevice{}, "REGISTER_FAILED"},
      {proto::SetCredentials{"d", "s", "https://api.example", "n"}, "SET_CREDENTIALS_FAILED"},
      {proto::ClearCredentials{}, "CLEAR_FAILED"},
      {proto::SetPaused{true}, "PAUSE_FAILED"},
      {proto::InstallUpdate{"https://api.example"}, "UPDATE_FAILED"},
      {proto::GetLogs{}, "LOGS_UNAVAILABLE"},
      {proto::GetStatus{}, nullptr},
      {proto::ApprovalResponse{"s1", true, std::nullopt}, kConsoleRequestRefused},
      {proto::CheckForUpdate{"https://api.example"}, nullptr},
      {proto::ProveIdentity{{1}}, nullptr},
  };
  for (const bool machine : {true, false}) {
    for (const bool privileged : {true, false}) {
      for (const auto& c : cases) {
        const auto marker = program_data.path() / "Corvane" / kPauseMarkerFile;
        // Each case starts without a marker, so an allowed SetPaused earlier cannot fail the check
        // below.
        std::filesystem::remove(marker);
        // A fresh agent per case, so the checks see only this request's effects.
        auto agent = testing::device_agent();
        auto context = context_for(*agent.state, machine, privileged);
        const auto reply = answered(context, c.request);
        const auto* error = as_error(reply);
        // A denial is recognised by its message; its code is checked separately below.
        const bool denied = error != nullptr && error->message == kAccessDenied;
        const bool expect_denied = machine && !privileged && c.refusal != nullptr;
        EXPECT_EQ(denied, expect_denied)
            << "request " << c.request.index() << " machine " << machine << " privileged "
            << privileged;
        if (!expect_denied) continue;
        // Each refusal carries the code that request uses for its own failures.
        EXPECT_EQ(error->code, c.refusal);
        // A refused request changes nothing.
        EXPECT_FALSE(agent.state->pending_device_seed.take().has_value());
        EXPECT_FALSE(agent.commands.try_receive().has_value());
        EXPECT_FALSE(agent.credentials->try_receive().has_value());
        EXPECT_FALSE(std::filesystem::exists(marker));
      }
    }
  }
}

}  // namespace
}  // namespace crv::ipc
