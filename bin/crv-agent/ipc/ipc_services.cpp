/*
 * Answers the pipe requests that do work beyond the plain status: a two-step device registration,
 * removal of stored credentials, the pause marker, log tails, update check and installation, and
 * the identity signature. Each returns a reply body, and failures come back as `ipc_error` with a
 * code of the request's own and the failure's text. A pending seed in the shared `AgentState`
 * links `register_device` to `set_credentials`, with local copies wiped. Credential and pause
 * changes reach the disk before the running agent is told. Update requests settle the API base,
 * then run their job on the lane through `run_update_job`.
 */
#include "crv-agent/ipc/ipc_services.h"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/async/blocking.h"
#include "base/base64.h"
#include "base/data_folder.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "base/system_info.h"
#include "crv-agent/ipc/ipc_replies.h"
#include "crv-agent/ipc/log_tail.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/lib/network_url.h"
#include "crv-agent/update/update_install.h"
#include "crv-proto/ipc_identity.h"

namespace crv::ipc {

namespace {

// Failure text for a job that threw or could not start; a thrown `std::exception` adds its message
// after a colon.
constexpr const char* kUpdateJobCrashed = "the update job ended abnormally";

// The I/O layer's form of a system error: its message and " (os error N)".
std::string io_text(const std::error_code& ec) {
  // For example, an error whose value is 5 becomes its message followed by " (os error 5)".
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Wipes a copy of a secret when it goes out of scope.
template <typename T>
struct Wiped {
  T value;
  // Zeroes this copy on every exit from the scope, early returns included; other copies must be
  // wiped separately.
  ~Wiped() { sodium_memzero(value.data(), value.size()); }
};

}  // namespace

// Without a credentials channel registration is refused before any seed is made. Each call makes a
// fresh random seed, and storing it replaces any earlier one, so only the latest RegisterDevice
// can be completed.
proto::IpcBody register_device(AgentState& state) {
  if (!state.credentials) return ipc_error("UNSUPPORTED", kNoAccountRegistration);
  Wiped<crypto::Ed25519Seed> seed{crypto::random_array<32>()};
  const auto key = crypto::Ed25519KeyPair::from_seed(seed.value);
  // Stored before the fingerprint is read, so the seed stays pending even if the fingerprint fails
  // below.
  state.pending_device_seed.store(seed.value);

  auto fingerprint = machine_fingerprint();
  if (!fingerprint) return ipc_error("REGISTER_FAILED", fingerprint.error().text());
  // A missing OS version is not a failure: the field is sent empty.
  auto os_version = os_version_string();
  return proto::RegisterResult{
      .public_key = base64_encode(crypto::as_bytes(key.public_key())),
      .machine_fingerprint = std::move(*fingerprint),
      .os = "windows",
      .os_version = os_version ? std::move(*os_version) : std::string(),
      .agent_version = kAgentVersion,
  };
}

// Fields are checked before the seed is taken, so a request missing one leaves the registration
// pending for a corrected retry.
proto::IpcBody set_credentials(AgentState& state, const proto::SetCredentials& request) {
  if (!state.credentials) return ipc_error("UNSUPPORTED", kNoAccountRegistration);
  if (request.device_id.empty() || request.device_secret.empty() || request.api_url.empty()) {
    return ipc_error("SET_CREDENTIALS_FAILED", "device id, secret and API URL are required");
  }
  // `take` empties the slot: after a success, a second SetCredentials finds no seed.
  auto taken = state.pending_device_seed.take();
  if (!taken) return ipc_error("SET_CREDENTIALS_FAILED", "call RegisterDevice first");
  // The seed moves into a wiped holder and the optional's own bytes are zeroed at once, so neither
  // copy outlives the call.
  const Wiped<crypto::Ed25519Seed> seed{*taken};
  sodium_memzero(taken->data(), taken->size());

  StoredCredentials credentials{
      .api_url = request.api_url,
      .device_id = request.device_id,
      .device_secret = request.device_secret,
      .name = request.device_name,
  };
  // The seed is already taken, so a failed store needs a new RegisterDevice before another try.
  if (auto stored = store_credentials(credentials, seed.value); !stored) {
    return ipc_error("SET_CREDENTIALS_FAILED", stored.error().text());
  }
  // The agent is told only after the file is written; the send's outcome does not change the
  // reply.
  static_cast<void>(state.credentials->send(CredentialsUpdate(std::move(credentials))));
  return status_reply(state);
}

proto::IpcBody clear_credentials(AgentState& state) {
  if (!state.credentials) return ipc_error("UNSUPPORTED", kNoAccountRegistration);
  auto folder = data_folder();
  if (!folder) return ipc_error("CLEAR_FAILED", folder.error().text());
  std::error_code ec;
  std::filesystem::remove(*folder / kCredentialsFile, ec);  // a missing file counts as removed
  if (ec) return ipc_error("CLEAR_FAILED", io_text(ec));
  static_cast<void>(state.credentials->send(CredentialsUpdate()));
  return status_reply(state);
}

// The marker file holds the paused state: pausing ensures the folder and writes an empty marker
// atomically, resuming removes it only if present. Pausing twice keeps one marker; resuming
// without one still sends the resume.
proto::IpcBody set_paused(AgentState& state, const proto::SetPaused& request) {
  if (!state.credentials) return ipc_error("UNSUPPORTED", kNoAccountRegistration);
  auto folder = data_folder();
  // Checked before either branch, so without a data folder neither the disk nor the running agent
  // changes.
  if (!folder) return ipc_error("PAUSE_FAILED", "no data folder for this agent");
  const auto marker = *folder / kPauseMarkerFile;
  if (request.paused) {
    if (auto ensured = ensure_data_folder(); !ensured) {
      return ipc_error("PAUSE_FAILED", ensured.error().text());
    }
    if (auto written = write_file_atomically(marker, ""); !written) {
      return ipc_error("PAUSE_FAILED", written.error().text());
    }
  } else {
    std::error_code ec;
    if (std::filesystem::exists(marker, ec)) {
      std::filesystem::remove(marker, ec);
      if (ec) return ipc_error("PAUSE_FAILED", io_text(ec));
    }
  }
  // Only a marker that matches the request may reach the running connection.
  return send_session_command(state, session_command::Pause{.paused = request.paused});
}

// Only in machine mode. A request of 0 bytes reads 16,384; others are capped at 65,536, so 150
// stays 150 and 1,000,000 becomes 65,536.
proto::IpcBody get_logs(const proto::GetLogs& request) {
  if (!machine_mode()) return ipc_error("LOGS_UNAVAILABLE", kLogsOnlyInService);
  const std::uint32_t size =
      request.max_bytes == 0 ? kDefaultLogTail : std::min(request.max_bytes, kMaxLogTail);
  auto folder = data_folder();
  if (!folder) return ipc_error("LOGS_UNAVAILABLE", folder.error().text());
  const auto logs = *folder / "logs";
  return proto::LogTail{.service = read_log_tail(logs, size, "service.log"),
                        .agent = read_log_tail(logs, size, "agent.log")};
}

Result<std::string> update_api_base(std::string_view requested) {
  std::string base;
  if (requested.starts_with("https://") || requested.starts_with("http://")) {
    base = std::string(requested);
  } else {
    auto stored = load_credentials();
    if (!stored) return fail(std::move(stored.error()));
    // Loading worked but no credentials are stored, so there is no base.
    if (!*stored) return fail("no API address to check for updates");
    base = std::move((*stored)->api_url);
  }
  auto url = parse_network_url(base, UrlSyntax{.secure_scheme = "https", .plain_scheme = "http"});
  if (!url) return fail(std::move(url.error()));
  if (!url->tls && !url->loopback) {
    return fail("update address must use https (plain http only for this computer): " + base);
  }
  return base;
}

// Both jobs copy settings whose HTTP stop token is the lane's, so stopping the lane ends their
// requests early.
UpdateJobs agent_update_jobs(async::Lane& lane) {
  UpdateSettings settings;
  settings.http.stop = lane.stop_token();
  InstallSettings install;
  install.update = settings;
  return UpdateJobs{
      .lane = &lane,
      .check =
          [settings](const std::string& base) { return crv::check_for_update(base, settings); },
      .install = [install](const std::string& base) { return crv::install_update(base, install); },
  };
}

namespace {

// Runs `work` (base) on `lane`; a job that threw is a failure like any other.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&, const std::string&>> run_update_job(
    async::Lane* lane, Work work, std::string base) {
  using R = std::invoke_result_t<Work&, const std::string&>;
  // A missing lane or empty function fails without running anything, with the crashed-job text.
  if (lane == nullptr || !work) co_return R(fail(kUpdateJobCrashed));
  try {
    // Named: g++ 12 may destroy temporaries of a co_await expression twice.
    auto job = lane->run(
        [work = std::move(work), base = std::move(base)]() mutable { return work(base); });
    co_return co_await std::move(job);
  } catch (const async::LaneRefused&) {
    co_return R(fail(kUpdateBusy));
  } catch (const std::exception& e) {
    co_return R(fail(std::string(kUpdateJobCrashed) + ": " + e.what()));
  } catch (...) {
    co_return R(fail(kUpdateJobCrashed));
  }
}

}  // namespace

// The base is settled before any job, so an unusable base never reaches the lane. An empty result
// leaves `available` false; `can_install` follows machine mode either way.
boost::asio::awaitable<proto::IpcBody> check_for_update(UpdateJobs jobs,
                                                        proto::CheckForUpdate request) {
  auto base = update_api_base(request.api_url);
  if (!base) co_return ipc_error("UPDATE_CHECK_FAILED", base.error().text());
  auto checking = run_update_job(jobs.lane, std::move(jobs.check), std::move(*base));
  auto checked = co_await std::move(checking);
  if (!checked) co_return ipc_error("UPDATE_CHECK_FAILED", checked.error().text());
  proto::UpdateInfo info{.can_install = machine_mode()};
  if (*checked) {
    info.available = true;
    info.version = std::move((*checked)->version);
    info.notes = std::move((*checked)->notes);
  }
  co_return info;
}

// A successful installation is reported as available and installable, with the installed
// manifest's version and notes.
boost::asio::awaitable<proto::IpcBody> install_update(UpdateJobs jobs,
                                                      proto::InstallUpdate request) {
  auto base = update_api_base(request.api_url);
  if (!base) co_return ipc_error("UPDATE_FAILED", base.error().text());
  auto installing = run_update_job(jobs.lane, std::move(jobs.install), std::move(*base));
  auto installed = co_await std::move(installing);
  if (!installed) co_return ipc_error("UPDATE_FAILED", installed.error().text());
  co_return proto::UpdateInfo{.available = true,
                              .version = std::move(installed->version),
                              .notes = std::move(installed->notes),
                              .can_install = true};
}

// Only an agent with the pipe key signs; nonces of 0 or 65 bytes are refused, 1 and 64 signed.
proto::IpcBody prove_identity(const AgentState& state, const proto::ProveIdentity& request) {
  if (!state.pipe_key) return ipc_error("UNSUPPORTED", kNoIdentity);
  if (request.nonce.empty() || request.nonce.size() > 64) {
    return ipc_error("BAD_REQUEST", "nonce must be 1..=64 bytes");
  }
  const auto signature = proto::prove_identity(*state.pipe_key, request.nonce);
  return proto::IdentityProof{.signature = proto::Bytes(signature.begin(), signature.end())};
}

}  // namespace crv::ipc
