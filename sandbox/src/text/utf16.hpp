#pragma once
// UTF-8 <-> UTF-16 conversion for the Windows boundary (environment block, command line, paths).
// Platform-neutral so that the block's exact units are tested identically in both builds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel {

// Decodes the UTF-8 sequence at text[pos]; advances pos past it. An invalid or truncated sequence
// yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Invalid UTF-8 becomes U+FFFD.
std::u16string to_utf16(std::string_view text);

// nullopt when the units hold an unpaired surrogate.
std::optional<std::string> from_utf16(std::u16string_view units);
// Unpaired surrogates become U+FFFD.
std::string from_utf16_lossy(std::u16string_view units);

}  // namespace tarnel
