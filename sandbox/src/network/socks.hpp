#pragma once
// The SOCKS5 side of the proxy (no authentication, CONNECT only).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "network/proxy_context.hpp"
#include "network/socks_wire.hpp"

namespace tarnel {

// Spawns the accept loop on the listener's executor and returns at once. Each client is served
// by a task of its own; accept errors are reported and accepting goes on.
void start_socks_server(boost::asio::ip::tcp::acceptor listener, ProxyContextPtr context);

// Serves one accepted client from greeting to the end of its tunnel. Must run on the client
// socket's strand (or a one-thread context). Errors during the relay are not reported.
boost::asio::awaitable<tl::expected<void, SocksError>> serve_socks_client(
    boost::asio::ip::tcp::socket& client, ProxyContextPtr context);

}  // namespace tarnel
