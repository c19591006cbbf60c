// Linux counterpart of the folder security calls: the SDDL's mapped permission bits (sddl.h)
// instead of a DACL. mkdir applies them past the umask with an explicit chmod; restricting
// removes any bit beyond them. Per-SID access, inheritance and ACL entries are not modelled.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/data_folder.h"
#include "base/files.h"
#include "base/sddl.h"

namespace crv {
namespace {

Error errno_error(const char* step, int error) {
  return Error::os(std::string(step) + ": " + std::strerror(error), error);
}

}  // namespace

Result<void> create_folder_with_sddl(const std::filesystem::path& path, std::string_view sddl) {
  auto sd = security_attributes_from_sddl(sddl);
  if (!sd) return fail(sd.error());
  const auto mode = static_cast<mode_t>(sd->posix_mode());
  if (::mkdir(path.c_str(), mode) != 0) return fail(errno_error("mkdir", errno));
  if (::chmod(path.c_str(), mode) != 0) return fail(errno_error("chmod", errno));
  return {};
}

Result<void> restrict_folder_to_sddl(const std::filesystem::path& path, std::string_view sddl) {
  auto sd = security_attributes_from_sddl(sddl);
  if (!sd) return fail(sd.error());
  const auto mode = static_cast<mode_t>(sd->posix_mode());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(errno_error("lstat", errno));
  if (S_ISLNK(info.st_mode)) return fail(path_utf8(path) + " is a link");
  if (!S_ISDIR(info.st_mode)) return fail(path_utf8(path) + " is not a folder");
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    return fail(path_utf8(path) + " belongs to another user");
  }
  if ((info.st_mode & 07777 & ~mode) == 0) return {};
  if (::chmod(path.c_str(), mode) != 0) return fail(errno_error("chmod", errno));
  return {};
}

}  // namespace crv
