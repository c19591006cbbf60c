#include "base/registry.h"

namespace crv {

Error registry_error(long status) {
  return Error("reading registry value failed: WIN32_ERROR(" + std::to_string(status) + ")");
}

}  // namespace crv
