#pragma once
// The SOCKS5 side of the proxy (no authentication, CONNECT only).
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "proxy/context.hpp"
#include "proxy/socks5/wire.hpp"

namespace tarnel {

// Gives the executor on which the next accepted client lives: its socket and its task.
using ClientExecutorSource = std::function<boost::asio::any_io_executor()>;

// Spawns the accept loop on the listener's executor and returns at once. Each client is served
// by a task of its own, on an executor from `client_executor` (by default a strand of the
// listener's executor); accept errors are reported and accepting goes on.
void start_socks_server(boost::asio::ip::tcp::acceptor listener, ProxyContextPtr context,
                        ClientExecutorSource client_executor = {});

// Serves one accepted client from greeting to the end of its tunnel. Must run where one
// handler runs at a time (a one-thread event loop, or a strand). Errors during the relay are not
// reported.
boost::asio::awaitable<tl::expected<void, SocksError>> serve_socks_client(
    boost::asio::ip::tcp::socket& client, ProxyContextPtr context);

}  // namespace tarnel
