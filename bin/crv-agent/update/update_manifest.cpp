/*
 * Fetches and checks the signed update manifest. fetch_update_manifest GETs
 * "<api>/v1/updates/desktop" through update_http_get with the body capped at kMaxManifestBody.
 * verify_signed_manifest reads the outer record, finds the signer's key by keyId in the configured
 * key set, and verifies an Ed25519 detached signature over the manifest text with libsodium. It
 * then parses the inner manifest and checks the product, the installer name, the size, the digest
 * length and the version format. check_for_update returns the manifest only when its three-part
 * version is greater than the running one; a 404 means no update.
 */
#include "crv-agent/update/update_manifest.h"

#include <sodium.h>

#include <charconv>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "crv-agent/lib/json_record.h"

namespace crv {
namespace {

// Each part: an optional "+" and one or more ASCII digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_component(std::string_view part) {
  // For example, "+7" gives 7, while "", "+" and "1a" give nullopt.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // from_chars reports result_out_of_range above 2^64 − 1, for example for "18446744073709551616",
  // which becomes nullopt.
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// An object is looked up by field name and an array by index. The index 4 used for "size" is its
// position in kManifestFields.
Result<std::uint64_t> required_u64(const Json& record, std::string_view field, std::size_t index) {
  const Json* v = nullptr;
  if (record.is_object()) {
    const auto it = record.find(field);
    if (it != record.end()) v = &*it;
  } else if (index < record.size()) {
    v = &record[index];
  }
  if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
  // A negative value, a fraction or a string is refused; for example -1 gives "invalid type: ...,
  // expected u64".
  if (!v->is_number_unsigned()) {
    // A non-negative integer that nlohmann keeps as signed is still a u64.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return fail("invalid type: " + describe_json(*v) + ", expected u64");
  }
  return v->get<std::uint64_t>();
}

struct SignedManifest {
  std::string manifest;
  std::string signature;
  std::string key_id;
};

// The body comes from a server that whoever asked for the check chose: only what the record's
// reader looks at is kept of it (parse_json_record).
constexpr std::string_view kSignedManifestFields[] = {"manifest", "signature", "keyId"};
constexpr std::string_view kManifestFields[] = {"product", "version", "file",
                                                "sha256",  "size",    "notes"};

Result<SignedManifest> read_signed_manifest(std::string_view body) {
  // Only the three listed fields are kept from the server's body, and each is a required string.
  auto json = parse_json_record(body, kSignedManifestFields);
  if (!json) return fail(json.error());
  auto record =
      JsonRecord::open(*json, "SignedManifest",
                       {std::begin(kSignedManifestFields), std::end(kSignedManifestFields)});
  if (!record) return fail(record.error());
  SignedManifest out;
  for (auto [field, into] :
       {std::pair{"manifest", &out.manifest}, std::pair{"signature", &out.signature},
        std::pair{"keyId", &out.key_id}}) {
    auto value = record->required_string(field);
    if (!value) return fail(value.error());
    *into = std::move(*value);
  }
  return out;
}

Result<Manifest> read_manifest(std::string_view text) {
  auto json = parse_json_record(text, kManifestFields);
  if (!json) return fail(json.error());
  auto record =
      JsonRecord::open(*json, "Manifest", {std::begin(kManifestFields), std::end(kManifestFields)});
  if (!record) return fail(record.error());
  Manifest out;
  for (auto [field, into] : {std::pair{"product", &out.product}, std::pair{"version", &out.version},
                             std::pair{"file", &out.file}, std::pair{"sha256", &out.sha256}}) {
    auto value = record->required_string(field);
    if (!value) return fail(value.error());
    *into = std::move(*value);
  }
  auto size = required_u64(json->value, "size", 4);
  if (!size) return fail(size.error());
  out.size = *size;
  auto notes = record->optional_string("notes");
  if (!notes) return fail(notes.error());
  // A missing "notes" becomes an empty string.
  out.notes = notes->value_or("");
  return out;
}

// The name the installer is saved and started under: no path, no surprises.
bool is_installer_name(std::string_view file) {
  // "setup.exe" passes. ".exe" fails on its leading dot, "a/b.exe" fails on the '/', and
  // "SETUP.EXE" fails because ends_with is case-sensitive.
  if (file.size() < 4 || file.front() == '.' || !file.ends_with(".exe")) return false;
  for (char c : file) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The first key whose kid equals key_id byte for byte.
Result<std::string> find_update_key(std::string_view key_set, std::string_view key_id) {
  // The key set must be an object with a "keys" array. A malformed entry met before the match
  // fails the whole lookup.
  auto json = parse_json(key_set);
  if (!json) return fail(json.error());
  if (!json->is_object() || !json->contains("keys") || !(*json)["keys"].is_array()) {
    return fail("the update key set has no key list");
  }
  for (const Json& entry : (*json)["keys"]) {
    auto record = JsonRecord::open(entry, "KeyEntry", {"kid", "publicKey"});
    if (!record) return fail(record.error());
    auto kid = record->required_string("kid");
    if (!kid) return fail(kid.error());
    // A kid that does not match is skipped before its publicKey is read.
    if (*kid != key_id) continue;
    auto key = record->required_string("publicKey");
    if (!key) return fail(key.error());
    return *key;
  }
  return fail("update key " + std::string(key_id) + " is not trusted");
}

// Whether the 32 bytes decompress to a point of the curve. Small-order points pass here: the
// strict verification refuses them, with its own message.
bool is_curve_point(const unsigned char* key) {
  // The Ed25519 encoding of the identity point is 1 followed by 31 zero bytes. Adding it leaves a
  // point unchanged, so the add succeeds exactly when key decodes to a point.
  static constexpr unsigned char kIdentity[32] = {1};
  unsigned char sum[32];
  return crypto_core_ed25519_add(sum, key, kIdentity) == 0;
}

}  // namespace

std::optional<UpdateVersion> parse_update_version(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  UpdateVersion v;
  for (auto [part, into] : {std::pair{parts[0], &v.major}, std::pair{parts[1], &v.minor},
                            std::pair{parts[2], &v.patch}}) {
    auto n = parse_component(part);
    if (!n) return std::nullopt;
    *into = *n;
  }
  return v;
}

std::string trim_api_base(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return std::string(api_base);
}

Result<Manifest> verify_signed_manifest(std::string_view body, std::string_view key_set) {
  auto signed_manifest = read_signed_manifest(body);
  if (!signed_manifest) return fail(signed_manifest.error());

  if (sodium_init() < 0) return fail("the crypto library could not be initialised");
  auto key_text = find_update_key(key_set, signed_manifest->key_id);
  if (!key_text) return fail(key_text.error());
  auto key_bytes = decode_base64(*key_text);
  if (!key_bytes) return fail(key_bytes.error());
  // An Ed25519 public key is 32 bytes and a signature is 64 bytes.
  if (key_bytes->size() != 32) return fail("bad update key");
  auto signature = decode_base64(signed_manifest->signature);
  if (!signature) return fail(signature.error());
  if (signature->size() != 64) return fail("bad signature length");
  const auto* key = reinterpret_cast<const unsigned char*>(key_bytes->data());
  if (!is_curve_point(key)) return fail("signature error");
  // libsodium's verify is the strict form: canonical s, R and the key not of small order.
  const auto& message = signed_manifest->manifest;
  // The signature covers the manifest string exactly as received, before it is parsed, so any
  // change to that text fails here.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key) != 0) {
    return fail("update manifest signature is invalid");
  }

  auto manifest = read_manifest(signed_manifest->manifest);
  if (!manifest) return fail(manifest.error());
  if (manifest->product != "desktop") return fail("manifest is for " + manifest->product);
  if (!is_installer_name(manifest->file)) {
    return fail("unexpected installer name " + manifest->file);
  }
  // The size must be 1 byte to 1 GiB (2^30 = 1073741824), and the digest must be 64 characters
  // long; its letters are compared case-insensitively at install time.
  if (manifest->size < 1 || manifest->size > (std::uint64_t{1} << 30) ||
      manifest->sha256.size() != 64) {
    return fail("manifest size or hash is invalid");
  }
  // The offered version is checked here, so in check_for_update a "manifest version" failure can
  // only come from the running version.
  if (!parse_update_version(manifest->version)) return fail("manifest version");
  return std::move(*manifest);
}

Result<std::optional<Manifest>> fetch_update_manifest(std::string_view api_base,
                                                      const UpdateSettings& settings) {
  std::string body;
  UpdateGet get;
  get.url = trim_api_base(api_base) + "/v1/updates/desktop";
  get.wants_body = [](unsigned status) { return status == 200; };
  // One byte past the limit tells a body at the limit from a longer one.
  get.max_body = kMaxManifestBody + 1;
  // Pieces are appended, and the sink fails as soon as the total passes kMaxManifestBody.
  get.on_body = [&body](std::string_view piece) -> Result<void> {
    body.append(piece);
    if (body.size() > kMaxManifestBody) {
      return fail("response body is larger than " + std::to_string(kMaxManifestBody) + " bytes");
    }
    return {};
  };
  auto status = update_http_get(get, settings.http);
  if (!status) return fail(status.error());
  // A 404 means no manifest is published and is returned as an empty optional, not as an error.
  if (*status == 404) return std::optional<Manifest>();
  if (*status != 200) return fail("update check failed (HTTP " + std::to_string(*status) + ")");
  auto manifest = verify_signed_manifest(body, settings.key_set);
  if (!manifest) return fail(manifest.error());
  return std::optional<Manifest>(std::move(*manifest));
}

Result<std::optional<Manifest>> check_for_update(std::string_view api_base,
                                                 const UpdateSettings& settings) {
  auto manifest = fetch_update_manifest(api_base, settings);
  // Errors and an empty optional pass through unchanged.
  if (!manifest || !*manifest) return manifest;
  const auto offered = parse_update_version((*manifest)->version);
  const auto running = parse_update_version(settings.running_version);
  if (!offered || !running) return fail("manifest version");
  // Only a greater version is offered; an equal one gives no update.
  if (*offered > *running) return manifest;
  return std::optional<Manifest>();
}

}  // namespace crv
