/*
 * Registers a support-mode host with the account API, using an install key kept per user profile.
 * load_or_create_install_key reads the key from the path that install_key_path builds under
 * LOCALAPPDATA. It reuses the key when it passes the checks and otherwise writes a new random one.
 * register_support_host obtains the key first, so a missing LOCALAPPDATA or a folder that cannot
 * be created stops everything before any connection. The POST carries no bearer token, its status
 * alone decides failure, and a 2xx body is parsed with duplicate keys rejected, then decoded into
 * the host id and secret.
 */
#include "crv-agent/api/support_registration.h"

#include <system_error>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/system_info.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/json_record.h"
#include "crv-agent/lib/white_space.h"

namespace crv {
namespace {

// The shortest stored key accepted, counted in bytes after trimming, so 16 two-byte UTF-8
// characters are enough.
constexpr std::size_t kMinInstallKeyBytes = 32;

Result<RegisteredSupportHost> decode_registered(const Json& value) {
  auto record = JsonRecord::open(value, "Registered", {"supportHostId", "hostSecret"});
  if (!record) return fail(record.error());
  auto id = record->required_string("supportHostId");
  if (!id) return fail(id.error());
  auto secret = record->required_string("hostSecret");
  if (!secret) return fail(secret.error());
  return RegisteredSupportHost{std::move(*id), std::move(*secret)};
}

}  // namespace

Result<std::filesystem::path> install_key_path() {
  const auto local = env_var("LOCALAPPDATA");
  if (!local) return fail("LOCALAPPDATA is not set");
  return utf8_path(*local) / "Corvane" / "Veltrin" / "install-key";
}

Result<std::string> load_or_create_install_key() {
  auto path = install_key_path();
  if (!path) return fail(path.error());

  // A missing, unreadable or too short key is replaced without a word: the server then sees a
  // new installation, which is all that is lost.
  if (auto stored = read_file(*path); stored && *stored && is_valid_utf8(**stored)) {
    // Trimming runs before the length check and, as the tests show, also removes non-ASCII spaces;
    // the trimmed text is returned, while the file keeps its original bytes.
    const std::string_view key = trim_white_space(**stored);
    if (key.size() >= kMinInstallKeyBytes) return std::string(key);
  }

  // 24 random bytes give 48 hex digits, which is above the 32-byte minimum, so a key written here
  // is reused by the next call.
  const std::string key = to_hex(crypto::as_bytes(crypto::random_array<24>()));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  // The key is returned only after the write succeeds, so a key that was never saved is never
  // sent.
  if (auto written = write_file_atomically(*path, key); !written) return fail(written.error());
  return key;
}

Result<RegisteredSupportHost> register_support_host(std::string_view api_base,
                                                    const HttpOptions& options) {
  const std::string url = std::string(api_base) + "/v1/support/hosts";
  auto install_key = load_or_create_install_key();
  if (!install_key) return fail(install_key.error());

  const Json body = {{"agentVersion", kAgentVersion},
                     {"installKey", *install_key},
                     {"osVersion", os_version_string().value_or("")}};
  // The caller's options are copied so that only this request skips reading an error reply's body;
  // a failure then reports just the status, even for a body larger than kMaxResponseBody.
  HttpOptions request_options = options;
  request_options.read_error_body = false;
  auto response = http_post_blocking({url, kJsonContentType, api_body_text(body), std::nullopt},
                                     request_options);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail("support host registration failed: HTTP " + std::to_string(response->status));
  }
  // Duplicate keys make the parse fail instead of letting one copy win.
  auto value = parse_json(response->body, Duplicates::Reject);
  if (!value) return fail(value.error());
  return decode_registered(*value);
}

}  // namespace crv
