/*
 * Builds the byte pieces of SOCKS5 replies and formats errors and IPv6 addresses as text. A reply
 * is the version, the reply code, a zero reserved byte and then an address part. That part is the
 * address type byte, the raw address bytes and a big-endian port. ipv6_text writes the compressed
 * textual form of an address, with a dotted-decimal tail for IPv4-mapped ones.
 */
#include "network/socks_wire.hpp"

#include <algorithm>
#include <cstdio>

namespace tarnel {

std::string SocksError::display() const {
  switch (kind) {
    case Kind::Io:
      return "SOCKS IO error: " + message;
    case Kind::Protocol:
      return "SOCKS protocol error: " + message;
    case Kind::PolicyDenied:
      return "SOCKS policy denied: " + message;
  }
  return message;
}

std::vector<std::uint8_t> encode_reply(socks::Reply reply, std::span<const std::uint8_t> address) {
  std::vector<std::uint8_t> out(3 + address.size());
  out[0] = socks::kVersion;
  out[1] = static_cast<std::uint8_t>(reply);
  out[2] = 0x00;
  std::copy(address.begin(), address.end(), out.begin() + 3);
  return out;
}

SocksAddressPart unspecified_address_part() {
  // This is the type byte, four zero address bytes and two zero port bytes, seven bytes in all.
  return {static_cast<std::uint8_t>(socks::AddressType::ipv4), 0, 0, 0, 0, 0, 0};
}

SocksAddressPart endpoint_address_part(const boost::asio::ip::tcp::endpoint& endpoint) {
  SocksAddressPart out;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    out.push_back(static_cast<std::uint8_t>(socks::AddressType::ipv4));
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(static_cast<std::uint8_t>(socks::AddressType::ipv6));
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The port goes in network order, so 8080 gives 0x1F then 0x90.
  out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xFF));
  return out;
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];

  // For ::ffff:a.b.c.d, the last four bytes are printed in dotted decimal.
  const bool v4_mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                         groups[4] == 0 && groups[5] == 0xFFFF;
  if (v4_mapped) {
    char text[32];
    std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14],
                  bytes[15]);
    return text;
  }

  // The longest run of zero groups; a single zero group is written out.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A lone zero group is written out rather than compressed, so 1:0:2:3:4:5:6:7 keeps its 0.
  if (best_length < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // This skips the rest of the run, and the loop's ++i then lands just past it; a run starting
      // at group 2 with length 3 resumes at group 5.
      i += best_length - 1;
      continue;
    }
    // No colon is added after "::" or before the first group.
    if (!out.empty() && out.back() != ':') out += ':';
    char group[8];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    out += group;
  }
  return out;
}

}  // namespace tarnel
