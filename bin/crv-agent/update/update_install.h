// Installing an update: the newest signed manifest (update_manifest.h), its installer downloaded
// into the "updates" folder of the data folder, checked against the manifest's size and SHA-256,
// moved to its own name and started with "--update". Only the machine-mode agent installs.
// Blocking: run it as one job on the blocking pool; nothing else touches the updates folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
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

// The installed manifest once its installer has been started (not waited for).
Result<Manifest> install_update(std::string_view api_base, const InstallSettings& settings = {});

}  // namespace crv
