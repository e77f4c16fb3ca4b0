#pragma once
// Reading and writing IP addresses and networks as text with one set of rules on every platform
// (the C libraries' inet_pton differ on leading zeros and IPv4 tails).
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "policy/matcher.hpp"

namespace tarnel {

// Dotted quad: four decimal parts 0 to 255, no leading zeros ("0" itself is fine).
std::optional<boost::asio::ip::address_v4> parse_ipv4_text(std::string_view text);

// Every standard IPv6 text form: eight groups of one to four hex digits, one "::" standing for one
// or more zero groups, a dotted-quad tail in place of the last two groups. No brackets, no zone.
std::optional<boost::asio::ip::address_v6> parse_ipv6_text(std::string_view text);

// An address, optionally followed by "/" and a prefix: a decimal number (optional leading "+",
// at most 32 or 128) or, for IPv4, a dotted netmask whose one bits are contiguous from the top.
// Without a prefix the network is the single address.
std::optional<IpNetwork> parse_ip_network(std::string_view text);

// Dotted IPv4, or compressed lower-case IPv6 (RFC 5952: the first longest run of two or more zero
// groups becomes "::"; IPv4-mapped ones end in a dotted tail), without brackets or zone: the same
// text on every platform.
std::string address_text(const IpAddress& address);

}  // namespace tarnel
