// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crv {

std::string ascii_lower(std::string_view s);
std::string_view trim(std::string_view s);
// Empty, or nothing but white space.
bool is_blank(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char separator);
// A quoted text with backslash escapes, as log fields show texts.
std::string quote(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Appends the UTF-8 form of one Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t code_point);
// Base-URL clean-up: surrounding white space and every trailing '/' removed.
std::string normalize_base_url(std::string_view url);
std::string to_hex(std::string_view bytes);

}  // namespace crv
