#pragma once
// UTF-8 <-> UTF-16 for the Windows API. Invalid input is replaced with U+FFFD, never an error.
#include <string>
#include <string_view>

namespace tarnel {

std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view text);

}  // namespace tarnel
