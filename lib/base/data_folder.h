// The agent's data folder: "Corvane" under %LOCALAPPDATA% for a per-user agent, under
// %ProgramData% in machine mode (created with a protected DACL for SYSTEM and Administrators).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace crv {

// The folder's path; touches nothing on disk. Fails with "<variable> is not set".
Result<std::filesystem::path> data_folder();
// The same for the scope given rather than machine_mode() (also for ensure_data_folder).
Result<std::filesystem::path> data_folder(bool machine);

// The folder's path after making sure it exists. In machine mode a missing folder is created
// (last component only) with kMachineDataFolderSddl, failing with "creating <path>" over the OS
// error; an existing folder whose DACL grants more than that is reset to it. Per user, the
// folder and its missing parents are created with default security.
Result<std::filesystem::path> ensure_data_folder();
Result<std::filesystem::path> ensure_data_folder(bool machine);

// Platform parts, used above and by the "public" folder of the machine-mode agent.
// Creates one folder (not its parents) with the given SDDL; the error is the OS error.
Result<void> create_folder_with_sddl(const std::filesystem::path& path, std::string_view sddl);
// Makes an existing folder's access match the SDDL when it grants anything more (or, on Windows,
// when its DACL is not protected). Refuses a folder that a link leads to or that belongs to an
// account other than the administrators, SYSTEM (root) or the caller, since its owner could
// loosen the access again.
Result<void> restrict_folder_to_sddl(const std::filesystem::path& path, std::string_view sddl);

// The suffix of the agent's pipe and mutex names: "machine" in machine mode, else USERNAME
// ("default" when unset) with every character other than A-Z, a-z, 0-9 and '-' turned into '_'.
std::string pipe_user_suffix();

}  // namespace crv
