#pragma once
// Win32 wide text is UTF-16: views of it as UTF-16 units, and conversions through the one UTF-16
// codec (utf16.hpp), which replaces invalid input with U+FFFD and never fails. Included only by
// *_win.cpp files.
#include <string>
#include <string_view>

#include "text/utf16.hpp"

namespace tarnel {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

inline std::u16string_view as_utf16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

inline std::wstring to_wide(std::string_view text) {
  const std::u16string units = to_utf16(text);
  return {units.begin(), units.end()};
}

inline std::string to_utf8(std::wstring_view text) { return from_utf16_lossy(as_utf16(text)); }

}  // namespace tarnel
