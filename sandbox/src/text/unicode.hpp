#pragma once
// Full Unicode White_Space, lower and upper casing over UTF-8 text. Tables are generated from the
// Unicode Character Database at build time. Bytes that are not valid UTF-8 pass through unchanged.
#include <string>
#include <string_view>

namespace tarnel::unicode {

bool is_white_space(char32_t c);
// Removes White_Space characters from both ends.
std::string_view trim(std::string_view text);
// Full case mappings (SpecialCasing unconditional ones included): "İ" lower-cases to "i̇". Lower
// casing also applies the one language-independent context rule, a word-final capital sigma
// becoming "ς", as ICU's root locale does.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace tarnel::unicode
