#pragma once
// The HTTP/2 side of the proxy port, for clients that open the connection with the HTTP/2
// connection preface (prior knowledge). Every stream is one request of its own: plain requests are
// decided, logged and forwarded as HTTP/1.1 requests with both bodies streamed under HTTP/2 flow
// control; CONNECT streams become tunnels whose DATA frames carry the tunnelled bytes.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "proxy/context.hpp"

namespace tarnel {

// Serves the connection until the client closes it, it fails, or the session ends after a
// GOAWAY. `buffer` holds the bytes already read, the connection preface first. Runs on the
// connection's event loop (one thread); the streams' own work runs there too.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& client,
                                         boost::beast::flat_buffer& buffer,
                                         const ProxyContext& context);

}  // namespace tarnel
