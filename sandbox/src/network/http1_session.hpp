#pragma once
// The HTTP/1.1 side of the proxy port: persistent connections, one request at a time; CONNECT
// requests become tunnels, every other request is forwarded (or refused).
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "network/proxy_context.hpp"
#include "network/proxy_request.hpp"

namespace tarnel {

using boost::asio::ip::tcp;
using RequestParser = http::request_parser<http::buffer_body>;

// What the connection does after one request.
enum class AfterRequest { keep_alive, close, tunnel };

// One request on a client connection. The parser has read the head; its body, if any, is unread.
// `buffer` holds whatever the client sent beyond what the parser consumed.
struct Exchange {
  tcp::socket& client;
  boost::beast::flat_buffer& buffer;
  RequestParser& parser;
  const ProxyContext& context;
  std::optional<tcp::socket> destination;  // set with AfterRequest::tunnel
};

// Serves requests until the client closes, a response needs the connection closed, or the
// connection becomes a tunnel. `buffer` may already hold the first bytes of the connection.
boost::asio::awaitable<void> serve_http1(tcp::socket& client, boost::beast::flat_buffer& buffer,
                                         const ProxyContext& context);

// A response of the proxy's own. The unread request body is read and dropped first, so that the
// connection can serve the next request; a client waiting for "100 Continue" gets the answer at
// once and the connection is closed instead.
boost::asio::awaitable<AfterRequest> answer(Exchange& exchange, ProxyResponse response);

// Plain requests: decide, log, then refuse or forward with both bodies streamed.
boost::asio::awaitable<AfterRequest> handle_request(Exchange& exchange);

// CONNECT: decide, log and connect to the decided addresses; on success the exchange holds the
// destination and the result is AfterRequest::tunnel.
boost::asio::awaitable<AfterRequest> handle_connect(Exchange& exchange);

// Answers 200 and relays until both sides are done. Runs after the request's parser is gone, so
// that an open tunnel holds only its two sockets. Failures go to standard error.
boost::asio::awaitable<void> open_tunnel(tcp::socket& client, boost::beast::flat_buffer& buffer,
                                         tcp::socket destination, const std::string& session_id);

}  // namespace tarnel
