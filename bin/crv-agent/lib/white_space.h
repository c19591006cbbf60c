// Trimming of Unicode white space (the White_Space property: ASCII blanks and line ends, NEL,
// no-break space, the Unicode spaces and separators) from UTF-8 text.
#pragma once

#include <string_view>

namespace crv {

// `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace crv
