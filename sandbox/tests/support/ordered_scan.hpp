#pragma once
// The plain ordered walk over a list's patterns that PatternSet's index must agree with, written
// independently of the index and as directly as possible: exact entries in order, then wildcard
// entries in order, then for each address in order each network entry in order.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "policy/matcher.hpp"
#include "text/unicode.hpp"

namespace tarnel::testing {

inline std::string scan_normalize_host(std::string_view host) {
  std::string_view trimmed = unicode::trim(host);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  std::string text = unicode::to_lower(trimmed);
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close != std::string::npos) text = text.substr(1, close - 1);
    return text;
  }
  std::size_t colons = 0;
  for (const char c : text) colons += c == ':';
  const auto colon = text.find(':');
  if (colons == 1 && text.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    text.resize(colon);
  }
  return text;
}

// Bit by bit; an IPv4-mapped address is compared with IPv4 networks as its IPv4 address.
inline bool scan_contains(const IpNetwork& network, const IpAddress& address) {
  std::array<unsigned char, 16> mine{};
  std::array<unsigned char, 16> theirs{};
  if (network.address.is_v4()) {
    if (address.is_v4()) {
      const auto bytes = address.to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), theirs.begin());
    } else {
      const auto bytes = address.to_v6().to_bytes();
      const bool mapped =
          std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
          bytes[10] == 0xFF && bytes[11] == 0xFF;
      if (!mapped) return false;
      std::copy(bytes.begin() + 12, bytes.end(), theirs.begin());
    }
    const auto bytes = network.address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), mine.begin());
  } else {
    if (!address.is_v6()) return false;
    mine = network.address.to_v6().to_bytes();
    theirs = address.to_v6().to_bytes();
  }
  for (unsigned bit = 0; bit < network.prefix_length; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((mine[bit / 8] & mask) != (theirs[bit / 8] & mask)) return false;
  }
  return true;
}

inline std::optional<std::string> ordered_scan(std::span<const DestinationPattern> patterns,
                                               std::string_view host,
                                               std::span<const IpAddress> addresses) {
  const std::string name = scan_normalize_host(host);
  for (const auto& p : patterns) {
    if (p.kind == PatternKind::Exact && p.host == name) return p.text;
  }
  for (const auto& p : patterns) {
    if (p.kind == PatternKind::Wildcard && (name == p.host || name.ends_with("." + p.host))) {
      return p.text;
    }
  }
  for (const auto& address : addresses) {
    for (const auto& p : patterns) {
      if (p.kind == PatternKind::Cidr && scan_contains(p.network, address)) return p.text;
    }
  }
  return std::nullopt;
}

}  // namespace tarnel::testing
