#pragma once
// The SOCKS5 side of the proxy (no authentication, CONNECT only).
#include <boost/asio/ip/tcp.hpp>

#include "network/proxy_context.hpp"

namespace tarnel {

// Spawns the accept loop on the listener's executor and returns at once. Each client is served
// by a task of its own; accept errors are reported and accepting goes on.
void start_socks_server(boost::asio::ip::tcp::acceptor listener, ProxyContextPtr context);

}  // namespace tarnel
