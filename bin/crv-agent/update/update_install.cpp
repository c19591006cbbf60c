/*
 * Downloads and starts an update installer. install_update takes a process-wide lock and asks
 * check_for_update for a newer signed manifest. It streams the installer through update_http_get
 * into a ".part" file in the updates folder, hashing with SHA-256 as it writes, then compares the
 * size and digest with the manifest. A matching part file replaces the installer's own name.
 * hold_checked_installer then reopens it and hashes it again through a handle kept open while the
 * starter (settings.start or start_installer) launches it. Any mismatch deletes the file and
 * returns kUpdateMismatch.
 */
#include "crv-agent/update/update_install.h"

#include <sodium.h>

#include <mutex>
#include <system_error>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/log.h"
#include "base/machine_mode.h"
#include "base/sddl.h"
#include "crv-agent/update/installer_process.h"
#include "crv-agent/update/part_file.h"

namespace crv {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first; for example 0xA5 becomes "a5", so
// the output is 2 * size characters.
std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

// Only A to Z are folded, so "AB12" equals "ab12". This lets a manifest digest written in upper
// case match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The "updates" folder, made if missing and held to the data folder's own access: the installer
// is started from it as SYSTEM, so nobody else may write there.
Result<std::filesystem::path> updates_folder(const InstallSettings& settings) {
  // settings.data_folder replaces the agent's own data folder when it is set.
  auto data = settings.data_folder ? settings.data_folder() : ensure_data_folder();
  if (!data) return fail(data.error());
  auto folder = *data / "updates";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::os("creating " + path_utf8(folder), ec.value()));
  // The access rule is applied on every call, even when the folder already existed.
  if (auto r = restrict_folder_to_sddl(folder, kMachineDataFolderSddl); !r) {
    return fail(std::move(r.error()).context("securing " + path_utf8(folder)));
  }
  return folder;
}

// Held by the one installation that may run: a second would write the same part file, and either
// could start what the other wrote.
std::mutex& installing() {
  // A function-local static, so there is one mutex for the whole process, created on first use.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Result<HeldInstaller> hold_checked_installer(const std::filesystem::path& installer,
                                             const Manifest& manifest) {
  auto opened = HeldInstaller::open(installer);
  if (!opened) return fail(opened.error());
  std::optional<HeldInstaller> held(std::move(*opened));
  // The digest is read through the held handle, so it describes the exact file that will stay
  // open.
  auto on_disk = held->digest();
  if (!on_disk) return fail(on_disk.error());
  if (on_disk->size != manifest.size ||
      !equal_ignoring_ascii_case(on_disk->sha256, manifest.sha256)) {
    held.reset();  // let go of the file, or it cannot be deleted on Windows
    std::error_code ignored;
    std::filesystem::remove(installer, ignored);
    return fail(kUpdateMismatch);
  }
  // The returned HeldInstaller keeps the file open for as long as the caller holds it.
  return std::move(*held);
}

Result<Manifest> install_update(std::string_view api_base, const InstallSettings& settings) {
  if (!machine_mode())
    return fail("Updates install through the Corvane service (installed app only)");
  // try_to_lock makes a second concurrent call fail at once instead of waiting behind the first.
  std::unique_lock only_one(installing(), std::try_to_lock);
  if (!only_one.owns_lock()) return fail("An update is already being installed");
  auto offered = check_for_update(api_base, settings.update);
  if (!offered) return fail(offered.error());
  // An empty optional means the server published no manifest (404) or the offered version is not
  // newer than the running one.
  if (!*offered) return fail("No update is available");
  const Manifest manifest = std::move(**offered);

  auto folder = updates_folder(settings);
  if (!folder) return fail(folder.error());
  // Both names come from manifest.file, which verify_signed_manifest limits to letters, digits,
  // '-', '.' and '_' ending in ".exe", so neither path can leave the folder.
  const auto part_path = *folder / (manifest.file + ".part");
  const auto installer_path = *folder / manifest.file;

  if (sodium_init() < 0) return fail("the crypto library could not be initialised");
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::optional<PartFile> part;
  std::uint64_t total = 0;
  std::optional<Error> body_error;

  UpdateGet get;
  get.url = trim_api_base(api_base) + "/v1/updates/desktop/files/" + manifest.file;
  // The part file is created only for a 200. If creating it fails, the error is kept and false is
  // returned, so update_http_get still answers 200; that is why body_error is checked first,
  // before part is used.
  get.wants_body = [&](unsigned status) {
    if (status != 200) return false;
    auto created = PartFile::create(part_path);
    if (!created) {
      body_error = std::move(created.error());
      return false;
    }
    part.emplace(std::move(*created));
    return true;
  };
  // One byte past the announced size is enough to tell a longer body.
  get.max_body = manifest.size + 1;
  // total is raised before hashing and writing, so a piece that goes past the size is refused
  // before any of it is written. For example, with size 14 and 15 bytes served, max_body is 15,
  // the single 15-byte piece makes total 15 > 14, and the part file stays empty.
  get.on_body = [&](std::string_view piece) -> Result<void> {
    total += piece.size();
    if (total > manifest.size) return fail("the update is larger than announced");
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
    return part->write(piece);
  };
  // A refused piece comes back as the sink's own error, for example "the update is larger than
  // announced".
  auto status = update_http_get(get, settings.update.http);
  if (body_error) return fail(std::move(*body_error));
  if (!status) return fail(status.error());
  if (*status != 200) {
    return fail("downloading the update failed (HTTP " + std::to_string(*status) + ")");
  }
  // The bytes are flushed to disk before the file is moved and started.
  if (auto r = part->flush_to_disk(); !r) return fail(r.error());
  part->close();

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  // A short body ends the read without a sink error, so the check total != size is what catches
  // it. The part file is then deleted.
  if (total != manifest.size ||
      !equal_ignoring_ascii_case(lower_hex(digest, sizeof digest), manifest.sha256)) {
    std::error_code ignored;
    std::filesystem::remove(part_path, ignored);
    return fail(kUpdateMismatch);
  }

  std::error_code ignored;
  // Any older installer is removed first, and failures to remove it are ignored; replace_file then
  // moves the verified part file to the installer's name.
  std::filesystem::remove(installer_path, ignored);
  if (auto r = replace_file(part_path, installer_path); !r) return fail(r.error());

  // Held until the installer has been started.
  auto held = hold_checked_installer(installer_path, manifest);
  if (!held) return fail(held.error());

  log::info("crv_agent::update", "starting the update installer", {{"version", manifest.version}});
  // held is still in scope here, so the installer stays open while it is being started.
  auto start = settings.start ? settings.start(installer_path, *folder)
                              : start_installer(installer_path, *folder);
  if (!start) return fail(std::move(start.error()).context("starting the installer"));
  return manifest;
}

}  // namespace crv
