#include <unistd.h>

#include <cerrno>

#include "crv-agent/update/part_file.h"

namespace crv {

Result<PartFile> PartFile::create(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return fail(Error::os("creating " + path.string(), errno));
  return PartFile(file);
}

Result<void> PartFile::flush_to_disk() {
  if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) {
    return fail(Error::os("flushing the update to disk", errno));
  }
  return {};
}

}  // namespace crv
