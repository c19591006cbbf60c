#include "crv-agent/lib/pipe_key.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/base64.h"
#include "base/data_folder.h"
#include "base/files.h"
#include "base/sddl.h"

namespace crv {
namespace {

// A seed that cannot be read back is replaced, whatever the reason.
std::optional<crypto::Ed25519Seed> read_seed(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content || !*content || (*content)->size() != crypto::Ed25519Seed().size()) {
    return std::nullopt;
  }
  crypto::Ed25519Seed seed;
  std::copy((*content)->begin(), (*content)->end(), seed.begin());
  return seed;
}

Result<void> publish_public_key(const crypto::Ed25519PublicKey& public_key) {
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  const auto public_folder = *folder / kPublicFolder;
  std::error_code ec;
  if (!std::filesystem::exists(public_folder, ec)) {
    // Users may read what is published here, nothing more.
    if (auto sd = security_attributes_from_sddl(kPublicFolderSddl); !sd) return fail(sd.error());
    if (auto created = create_folder_with_sddl(public_folder, kPublicFolderSddl); !created) {
      return fail(std::move(created.error()).context("creating " + path_utf8(public_folder)));
    }
  }
  const auto path = public_folder / kAgentPubFile;
  const std::string text = base64_encode(crypto::as_bytes(public_key));
  if (auto current = read_file(path); current && *current && **current == text) return {};
  return with_context(write_file_atomically(path, text, FileAccess::ReadableByAll),
                      "publishing the pipe key");
}

}  // namespace

Result<crypto::Ed25519KeyPair> load_or_create_pipe_key() {
  auto folder = ensure_data_folder();
  if (!folder) return fail(folder.error());
  const auto path = *folder / kPipeKeyFile;
  auto seed = read_seed(path);
  if (!seed) {
    seed = crypto::random_array<32>();
    // A secret: written whole to a temporary file and renamed over the old one.
    if (auto saved = write_file_atomically(path, crypto::as_bytes(*seed)); !saved) {
      return fail(std::move(saved.error()).context("saving the pipe key"));
    }
  }
  auto key = crypto::Ed25519KeyPair::from_seed(*seed);
  if (auto published = publish_public_key(key.public_key()); !published) {
    return fail(published.error());
  }
  return key;
}

}  // namespace crv
