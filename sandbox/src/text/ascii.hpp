#pragma once
// ASCII rules of protocol text: header names, schemes and host names compare without regard to
// ASCII case, and ports are plain decimals.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarnel {

inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An unsigned 16-bit decimal with an optional leading "+". The messages are those of the standard
// unsigned integer reader, and the first fault from the left decides which one.
inline tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) {
      return tl::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace tarnel
