#include "base/data_folder.h"

#include <system_error>

#include "base/env.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "base/sddl.h"

namespace crv {

Result<std::filesystem::path> data_folder() { return data_folder(machine_mode()); }

Result<std::filesystem::path> data_folder(bool machine) {
  const char* variable = machine ? "ProgramData" : "LOCALAPPDATA";
  const auto base = env_var(variable);
  if (!base) return fail(std::string(variable) + " is not set");
  return utf8_path(*base) / "Corvane";
}

Result<std::filesystem::path> ensure_data_folder() { return ensure_data_folder(machine_mode()); }

Result<std::filesystem::path> ensure_data_folder(bool machine) {
  auto folder = data_folder(machine);
  if (!folder) return folder;
  std::error_code ec;
  const auto status = std::filesystem::status(*folder, ec);
  if (!ec && std::filesystem::exists(status)) {
    // Anything at the path satisfies the call; a machine folder is held to its DACL.
    if (machine && std::filesystem::is_directory(status)) {
      if (auto fixed = restrict_folder_to_sddl(*folder, kMachineDataFolderSddl); !fixed) {
        return fail(std::move(fixed.error()).context("securing " + path_utf8(*folder)));
      }
    }
    return folder;
  }
  if (machine) {
    if (auto made = create_folder_with_sddl(*folder, kMachineDataFolderSddl); !made) {
      return fail(std::move(made.error()).context("creating " + path_utf8(*folder)));
    }
    return folder;
  }
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  return folder;
}

std::string pipe_user_suffix() {
  if (machine_mode()) return "machine";
  std::string name = env_var("USERNAME").value_or("default");
  // Each UTF-8 byte of a non-ASCII character becomes '_', as each character would per code unit;
  // count characters instead so that one character gives one '_'.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c & 0xc0) == 0x80) continue;  // continuation byte of a character already replaced
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

}  // namespace crv
