#pragma once
// The HTTP/1.1 side of the proxy port: persistent connections, one request at a time; CONNECT
// requests become tunnels, every other request is forwarded (or refused).
//
// The session is written once for any client stream (Beast's AsyncReadStream and AsyncWriteStream):
// the proxy runs it on its sockets, and tests run it on in-memory streams that fail the n-th
// operation. The templates live in session_impl.hpp; this build instantiates them for
// sockets in session.cpp.
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "proxy/context.hpp"
#include "proxy/request.hpp"
#include "proxy/watchdog.hpp"

namespace tarnel {

using boost::asio::ip::tcp;
using RequestParser = http::request_parser<http::buffer_body>;

// A connection that has become a tunnel: from here on both directions are opaque bytes.
struct Http1Tunnel {
  tcp::socket destination;
  // A destination's 101 switch of protocols rather than a granted CONNECT: its failures are the
  // destination's business, not a CONNECT tunnel's to report.
  bool upgraded = false;
};

// Serves requests until the client closes, a response needs the connection closed, or the
// connection becomes a tunnel (a granted CONNECT, a 101 response). In that last case the answer
// has been written, the bytes each side sent early have gone on to the other, and the tunnel is
// returned for the caller to relay; the request's parser is gone by then, so that an open tunnel
// holds only its two sockets. `buffer` may already hold the first bytes of the connection.
// `watchdog` keeps the deadlines of the waits on the client.
template <class ClientStream>
boost::asio::awaitable<std::optional<Http1Tunnel>> serve_http1(ClientStream& client,
                                                               boost::beast::flat_buffer& buffer,
                                                               const ProxyContext& context,
                                                               Watchdog& watchdog);

extern template boost::asio::awaitable<std::optional<Http1Tunnel>> serve_http1<tcp::socket>(
    tcp::socket&, boost::beast::flat_buffer&, const ProxyContext&, Watchdog&);

}  // namespace tarnel
