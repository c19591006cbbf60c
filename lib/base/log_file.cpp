/*
 * Rotates and opens a log file: the folder is created, the existing file is moved over the old
 * name, and the platform part opens a fresh one.
 */
#include "base/log_file.h"

#include <system_error>

#include "base/files.h"

namespace crv::log {

Result<std::unique_ptr<Sink>> open_log_file(const std::filesystem::path& folder,
                                            std::string_view base_name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Fails here when a plain file occupies the folder's path.
  if (ec) return fail(Error::os(ec.message(), ec.value()));
  const std::string base(base_name);
  const auto current = folder / (base + ".log");
  if (std::filesystem::exists(current, ec)) {
    (void)replace_file(current, folder / (base + ".old.log"));
  }
  return open_shared_log_sink(current);
}

}  // namespace crv::log
