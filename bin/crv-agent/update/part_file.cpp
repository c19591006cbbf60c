#include "crv-agent/update/part_file.h"

#include <cerrno>

namespace crv {

PartFile::~PartFile() { close(); }

void PartFile::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

Result<void> PartFile::write(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return fail(Error::os("writing the update", errno));
  }
  return {};
}

}  // namespace crv
