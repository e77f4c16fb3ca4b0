#pragma once
// Views of Win32 wide text as UTF-16 units; included only by *_win.cpp files.
#include <string_view>

#include "main/wide.hpp"
#include "win32/utf16.hpp"

namespace tarnel {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide text is UTF-16");

inline std::u16string_view as_utf16(std::wstring_view text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

}  // namespace tarnel
