#include <io.h>
#include <windows.h>

#include <cerrno>

#include "base/files.h"
#include "base/win_error.h"
#include "crv-agent/update/part_file.h"

namespace crv {

Result<PartFile> PartFile::create(const std::filesystem::path& path) {
  // "N": not inherited by processes this one starts.
  std::FILE* file = _wfopen(path.c_str(), L"wbN");
  if (file == nullptr) return fail(Error::os("creating " + path_utf8(path), errno));
  return PartFile(file);
}

Result<void> PartFile::flush_to_disk() {
  if (std::fflush(file_) != 0) return fail(Error::os("flushing the update", errno));
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file_)));
  if (!FlushFileBuffers(handle)) return fail(last_error("FlushFileBuffers"));
  return {};
}

}  // namespace crv
