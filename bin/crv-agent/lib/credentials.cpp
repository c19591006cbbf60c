#include "crv-agent/lib/credentials.h"

#include <utility>

#include "base/base64.h"
#include "base/data_folder.h"
#include "base/files.h"
#include "base/json.h"
#include "base/secret_protect.h"
#include "base/strings.h"

namespace crv {
namespace {

constexpr const char* kKeys[] = {"apiUrl", "deviceId", "name", "deviceSecret", "signingKey"};

// Every text goes into JSON, which holds Unicode only; checked before anything is protected or
// written, so that no caller (the register command, the pipe's SetCredentials) gets half a store.
Result<void> check_texts(const StoredCredentials& c) {
  const std::pair<const char*, const std::string*> fields[] = {{"API URL", &c.api_url},
                                                               {"device id", &c.device_id},
                                                               {"device secret", &c.device_secret},
                                                               {"device name", &c.name}};
  for (const auto& [what, text] : fields) {
    if (!is_valid_utf8(*text)) return fail(std::string(what) + " is not valid UTF-8");
  }
  return {};
}

Result<std::string> protect_b64(std::string_view bytes) {
  auto blob = protect_secret(bytes);
  if (!blob) return fail(blob.error());
  return base64_encode(*blob);
}

}  // namespace

std::string credentials_json(const StoredCredentials& c, std::string_view secret_b64,
                             std::string_view signing_key_b64) {
  const std::string_view values[] = {c.api_url, c.device_id, c.name, secret_b64, signing_key_b64};
  std::string out = "{\n";
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    out += "  \"";
    out += kKeys[i];
    out += "\": ";
    out += Json(std::string(values[i])).dump();
    out += i + 1 < std::size(kKeys) ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Result<std::filesystem::path> store_credentials(const StoredCredentials& credentials,
                                                const crypto::Ed25519Seed& signing_seed) {
  if (auto checked = check_texts(credentials); !checked) return fail(checked.error());
  if (auto folder = ensure_data_folder(); !folder) return fail(folder.error());
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  const auto path = *folder / kCredentialsFile;

  auto secret = protect_b64(credentials.device_secret);
  if (!secret) return fail(secret.error());
  auto seed = protect_b64(crypto::as_bytes(signing_seed));
  if (!seed) return fail(seed.error());

  std::string text;
  try {
    text = credentials_json(credentials, *secret, *seed);
  } catch (const Json::exception& e) {
    // Not reached for checked texts; a JSON library failure stays an error, never an abort.
    return fail(e.what());
  }
  if (auto written = write_file_atomically(path, text); !written) return fail(written.error());
  return path;
}

Result<std::optional<StoredCredentials>> load_credentials() {
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  const auto path = *folder / kCredentialsFile;
  const std::string context = "reading " + path_utf8(path);

  auto content = read_file(path);
  if (!content) return fail(std::move(content.error()).context(context));
  if (!*content) return std::optional<StoredCredentials>();
  const std::string& text = **content;
  if (!is_valid_utf8(text)) return fail(Error("stream did not contain valid UTF-8").context(context));

  auto json = parse_json(text, Duplicates::Reject);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("invalid type: expected a JSON object");
  std::string values[std::size(kKeys)];
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const auto it = json->find(kKeys[i]);
    if (it == json->end()) return fail(std::string("missing field `") + kKeys[i] + "`");
    if (!it->is_string()) {
      return fail(std::string("invalid type for `") + kKeys[i] + "`: expected a string");
    }
    values[i] = it->get<std::string>();
  }

  auto blob = decode_base64(values[3]);
  if (!blob) return fail(blob.error());
  auto secret = unprotect_secret(*blob);
  if (!secret) return fail(secret.error());
  if (!is_valid_utf8(*secret)) {
    return fail(Error("invalid utf-8 sequence").context("device secret is not UTF-8"));
  }
  // values[4], the signing key, is written at registration and never read back.
  return std::optional<StoredCredentials>(
      StoredCredentials{values[0], values[1], std::move(*secret), values[2]});
}

}  // namespace crv
