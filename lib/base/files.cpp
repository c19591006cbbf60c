#include "base/files.h"

#include <type_traits>

#include "base/wide.h"

namespace crv {
namespace {

// Templates so that only the branch of the platform's path character type is compiled.
template <typename Path>
std::string native_to_utf8(const Path& path) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    return narrow(path.native());
  } else {
    return path.native();
  }
}

template <typename Path>
Path utf8_to_native(std::string_view text) {
  if constexpr (std::is_same_v<typename Path::value_type, wchar_t>) {
    return Path(widen(text));
  } else {
    return Path(std::string(text));
  }
}

}  // namespace

std::string path_utf8(const std::filesystem::path& path) { return native_to_utf8(path); }

std::filesystem::path utf8_path(std::string_view text) {
  return utf8_to_native<std::filesystem::path>(text);
}

}  // namespace crv
