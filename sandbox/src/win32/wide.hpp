#pragma once
// UTF-8 <-> wchar_t text at the Win32 boundary; included only by *_win.cpp files.
#include <string>
#include <string_view>

#include "win32/utf16.hpp"

namespace tarnel {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = to_utf16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::u16string_view as_utf16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

}  // namespace tarnel
