#include "crv-proto/permissions.h"

namespace crv::proto {

DecodeResult<void> merge_permissions(WireType wire_type, Permissions& permissions, Input& in,
                                     std::uint32_t budget) {
  return merge_message(wire_type, permissions, in, budget);
}

}  // namespace crv::proto
