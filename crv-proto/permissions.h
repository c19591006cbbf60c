// The `Permissions` message {1 view, 2 control, 3 clipboard, 4 audio} shared by session tickets
// and the pipe messages, and its one decoder.
#pragma once

#include <cstdint>
#include <tuple>

#include "crv-proto/message.h"

namespace crv::proto {

struct Permissions {
  bool view = false;
  bool control = false;
  bool clipboard = false;
  bool audio = false;
  bool operator==(const Permissions&) const = default;
};

template <>
struct MessageTraits<Permissions> {
  static constexpr const char* name = "Permissions";
  static constexpr auto fields = std::tuple(
      field(1, "view", &Permissions::view), field(2, "control", &Permissions::control),
      field(3, "clipboard", &Permissions::clipboard), field(4, "audio", &Permissions::audio));
};

// Merges one length-delimited `Permissions` field into `permissions`: fields present in the input
// overwrite, the others are kept. `budget` is that of the enclosing message's fields.
DecodeResult<void> merge_permissions(WireType wire_type, Permissions& permissions, Input& in,
                                     std::uint32_t budget);

inline DecodeResult<void> merge_nested(WireType wire_type, Permissions& permissions, Input& in,
                                       std::uint32_t budget) {
  return merge_permissions(wire_type, permissions, in, budget);
}

}  // namespace crv::proto
