// Signed update manifests: fetching one from the account API, believing it only after a strict
// Ed25519 check by an embedded update key and a fixed set of plausibility checks, and comparing
// its version with the running agent's. Blocking network calls: the agent runs them on its update
// lane (ipc_services.h), never on the threads of its own work. Nothing is cached; calls share no
// state and may run at once.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crv-agent/update/update_http.h"

namespace crv {

// What a verified manifest announces.
struct Manifest {
  std::string product;
  std::string version;
  std::string file;
  std::string sha256;
  std::uint64_t size = 0;
  std::string notes;  // empty when absent
};

struct UpdateVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const UpdateVersion&) const = default;
};

// Three dot-separated decimal u64 numbers, each an optional "+" and one or more digits.
std::optional<UpdateVersion> parse_update_version(std::string_view text);

// The JSON text of the update keys embedded at build time:
// {"$comment", "keys": [{"kid", "publicKey" (base64 of 32 bytes)}]}.
std::string_view embedded_update_key_set();

// What a check depends on besides the API base; the defaults are the agent's own.
struct UpdateSettings {
  std::string key_set{embedded_update_key_set()};
  std::string running_version = "0.1.7";
  UpdateHttpOptions http;
};

// The largest manifest response read.
inline constexpr std::uint64_t kMaxManifestBody = 10 * 1024 * 1024;

// Checks a SignedManifest response body against the key set and returns the Manifest inside it.
Result<Manifest> verify_signed_manifest(std::string_view body, std::string_view key_set);

// GET <base>/v1/updates/desktop: a verified Manifest, or nullopt when none is published (404).
Result<std::optional<Manifest>> fetch_update_manifest(std::string_view api_base,
                                                      const UpdateSettings& settings = {});

// The published manifest when its version is newer than the running one, else nullopt.
Result<std::optional<Manifest>> check_for_update(std::string_view api_base,
                                                 const UpdateSettings& settings = {});

// The API base with every trailing "/" removed.
std::string trim_api_base(std::string_view api_base);

}  // namespace crv
