// The fingerprint by which the clipboard watcher recognises a text it has already seen or placed.
#pragma once

#include <cstdint>
#include <string_view>

namespace crv::clipboard {

// SipHash-1-3 with a zero key over the text's UTF-8 bytes followed by one byte 0xFF.
std::uint64_t text_hash(std::string_view text);

}  // namespace crv::clipboard
