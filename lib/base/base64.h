// Standard base64 (RFC 4648 section 4) with '=' padding. The decoder is strict: canonical
// padding, no white space, zero unused bits in the last symbol.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

// The decoded bytes, or an error naming the offending byte and its offset.
Result<std::string> decode_base64(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace crv
