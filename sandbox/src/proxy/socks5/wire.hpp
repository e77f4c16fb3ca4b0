#pragma once
// The SOCKS5 wire format as this server speaks it: its error type, the request as read off the
// wire, and the exact bytes of its replies.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace tarnel {

// The failure of one client connection, with a finished message text.
struct SocksError {
  enum class Kind {
    Io,        // I/O failures (the I/O error's own text) and failed connections to the destination
    Protocol,  // malformed or unsupported client messages
    PolicyDenied,  // destinations the policy denies
  };
  Kind kind;
  std::string message;
  boost::system::error_code cause{};  // the I/O error behind an Io error, where there is one

  static SocksError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static SocksError io(const boost::system::error_code& ec) { return {Kind::Io, ec.message(), ec}; }
  static SocksError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
  static SocksError policy_denied(std::string m) { return {Kind::PolicyDenied, std::move(m)}; }

  std::string display() const;
};

namespace socks {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kNoAuthentication = 0x00;
inline constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
inline constexpr std::uint8_t kConnect = 0x01;

enum class AddressType : std::uint8_t { ipv4 = 0x01, domain = 0x03, ipv6 = 0x04 };

// REP values; the server sends only these.
enum class Reply : std::uint8_t {
  succeeded = 0x00,
  general_failure = 0x01,        // the request cannot be read or understood
  not_allowed = 0x02,            // denied by the policy
  host_unreachable = 0x04,       // any connect failure but a refusal
  connection_refused = 0x05,     // the destination refused the connection
  command_not_supported = 0x07,  // anything but CONNECT
};

}  // namespace socks

// One client request as read from the wire.
struct SocksRequest {
  std::uint8_t command = 0;
  std::string host;  // dotted IPv4, the domain exactly as sent, or the IPv6 text without brackets
  std::uint16_t port = 0;
  std::vector<std::uint8_t> dest_bytes;  // ATYP, DST.ADDR and DST.PORT exactly as received
  // What the client sent right behind its request, without waiting for the reply: the first
  // bytes for the destination.
  std::vector<std::uint8_t> early_data;
};

// ATYP, BND.ADDR and BND.PORT of a reply.
using SocksAddressPart = std::vector<std::uint8_t>;

// 05 REP 00 followed by the address part.
std::vector<std::uint8_t> encode_reply(socks::Reply reply, std::span<const std::uint8_t> address);

// ATYP 01, 0.0.0.0, port 0: the address part of replies that carry no address.
SocksAddressPart unspecified_address_part();

// ATYP 01 with 4 bytes or ATYP 04 with 16 bytes, then the port.
SocksAddressPart endpoint_address_part(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnel
