// UTF-8 <-> UTF-16 at the edge of Windows calls. Declared on every platform so that the
// conversion rules are tested on Linux too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crv {

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8, or nullopt when the text holds an unpaired surrogate.
std::optional<std::string> narrow_strict(std::wstring_view utf16);

}  // namespace crv
