#pragma once
// The one way from a destination a client named to a connected socket. Every front end (HTTP/1.1
// and HTTP/2 plain requests and CONNECT, SOCKS5) hands its parsed target to `decide_destination`
// and `dial` (or both at once, `open_destination`) and renders a refusal through the one function
// of its protocol: `http_refusal` (HTTP/1.1 and HTTP/2) or `socks_refusal`. The front ends keep
// only their framing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "proxy/context.hpp"
#include "proxy/request.hpp"
#include "proxy/socks5/wire.hpp"
#include "proxy/watchdog.hpp"

namespace tarnel {

// How the client asked for the destination; it names the decision log's protocol.
enum class Route {
  http,     // a plain request, forwarded; only the scheme "http" is
  connect,  // an HTTP CONNECT request or HTTP/2 CONNECT stream
  socks5,   // a SOCKS5 CONNECT request
};

// A destination as the client named it.
struct DestinationTarget {
  Route route = Route::http;
  std::string_view scheme;  // Route::http: the request's scheme
  std::string_view host;    // a name or an address, without brackets
  std::uint16_t port = 0;
};

// Why no connection was made.
enum class Refusal {
  // The host carries a zone id ("%..."), and either it is no link-local address or the zone id is
  // neither a number nor an interface the system knows. Nothing is decided or logged.
  invalid_host,
  // The policy denied the destination, or a plain request's scheme is not "http"; `decision` says
  // why. Logged.
  denied,
  // An address of the destination is one of the proxy's own listening endpoints (a loopback or
  // unspecified address with the port of a listener): forwarding would come back into the proxy.
  // Logged as decided; nothing is dialled.
  own_endpoint,
  // Nothing to dial: the name has no addresses, or only unspecified ones (which reach this host).
  no_addresses,
  // Every address was dialled and failed; `error` is the last attempt's.
  connect_failed,
};

struct Refused {
  Refusal reason = Refusal::invalid_host;
  NetworkDecision decision;         // Refusal::denied
  boost::system::error_code error;  // Refusal::no_addresses and connect_failed
};

// An allowed destination: the addresses the decision was taken on that may be dialled.
struct Destination {
  std::vector<IpAddress> addresses;
  std::uint16_t port = 0;
};

// Reads the host, resolves it, decides and logs. An address is matched only against address and
// network entries, never as a name; a zone id is accepted on a link-local address only and is not
// part of what is matched. Unspecified addresses are dropped from what may be dialled.
boost::asio::awaitable<tl::expected<Destination, Refused>> decide_destination(
    const ProxyContext& context, const DestinationTarget& target);

// Connects to the destination's addresses in order; the first success wins. Only these addresses:
// a second lookup could answer differently and reach a network the decision never saw. Every
// connection to a destination is made here. Dialling that takes longer than `deadline` in all
// fails as a connection that timed out; `watchdog` keeps that deadline.
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, Refused>> dial(
    const Destination& destination, Deadlines::Duration deadline, Watchdog& watchdog);

// `decide_destination`, then `dial`.
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, Refused>> open_destination(
    const ProxyContext& context, const DestinationTarget& target, Watchdog& watchdog);

// The answer of the HTTP proxy (HTTP/1.1 and HTTP/2 alike) to a refusal. For Route::connect, a
// failed connection is also reported on standard error with the session id.
ProxyResponse http_refusal(const DestinationTarget& target, const Refused& refused,
                           const std::string& session_id);

// The SOCKS5 reply (REP and address part) to a refusal, and the connection's error.
struct SocksRefusal {
  socks::Reply reply;
  SocksAddressPart address;
  SocksError error;
};
SocksRefusal socks_refusal(const SocksRequest& request, const Refused& refused);

}  // namespace tarnel
