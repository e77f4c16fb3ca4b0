/*
 * Builds the text of SOCKS errors and the exact bytes of replies. encode_reply puts the version,
 * the reply code and a reserved zero in front of an address part, which comes either all zeros or
 * from a socket's endpoint.
 */
#include "proxy/socks5/wire.hpp"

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
  // Reached only for a kind value outside the three enumerators.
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
  // Seven bytes: ATYP, four zero address bytes and two zero port bytes.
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
  // The port goes big-endian: port 8080 (0x1F90) becomes 1F then 90.
  out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xFF));
  return out;
}

}  // namespace tarnel
