// Installing an update: the newest signed manifest (update_manifest.h), its installer downloaded
// into the "updates" folder of the data folder, checked against the manifest's size and SHA-256,
// moved to its own name and started with "--update". Only the machine-mode agent installs.
// Blocking: the agent runs it as one job on its update lane; nothing else touches the updates
// folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "crv-agent/update/part_file.h"
#include "crv-agent/update/update_manifest.h"

namespace crv {

struct InstallSettings {
  UpdateSettings update;
  // The data folder to download into; the agent's own (ensure_data_folder) when empty.
  std::function<Result<std::filesystem::path>()> data_folder;
  // Starts the verified installer; start_installer when empty.
  std::function<Result<void>(const std::filesystem::path& installer,
                             const std::filesystem::path& folder)>
      start;
};

inline constexpr const char* kUpdateMismatch = "the downloaded update does not match its manifest";

// The installer file opened and read again through the handle that is held until it has been
// started, so that what is started is what was checked: it must still have the manifest's size
// and SHA-256. A file that does not is deleted (kUpdateMismatch).
Result<HeldInstaller> hold_checked_installer(const std::filesystem::path& installer,
                                             const Manifest& manifest);

// The installed manifest once its installer has been started (not waited for).
Result<Manifest> install_update(std::string_view api_base, const InstallSettings& settings = {});

}  // namespace crv
