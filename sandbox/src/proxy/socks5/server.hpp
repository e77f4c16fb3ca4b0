#pragma once
// The SOCKS5 side of the proxy (no authentication, CONNECT only).
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "proxy/context.hpp"
#include "proxy/socks5/wire.hpp"

namespace tarnel {

// Where the next accepted client lives: the executor of its socket and its task.
struct ClientPlace {
  boost::asio::any_io_executor executor;
  // Called once a client is accepted there (may be empty): what it returns, the client's task
  // keeps until it ends, so that the giver of places can count the clients of each.
  std::function<std::shared_ptr<void>()> hold;
};
using ClientPlaceSource = std::function<ClientPlace()>;

// Spawns the accept loop on the listener's executor and returns at once. Each client is served
// by a task of its own, in a place from `client_place` (by default a strand of the listener's
// executor); accept errors are reported and accepting goes on.
void start_socks_server(boost::asio::ip::tcp::acceptor listener, ProxyContextPtr context,
                        ClientPlaceSource client_place = {});

// Serves one accepted client from greeting to the end of its tunnel. Must run where one
// handler runs at a time (a one-thread event loop, or a strand). Errors during the relay are not
// reported.
boost::asio::awaitable<tl::expected<void, SocksError>> serve_socks_client(
    boost::asio::ip::tcp::socket& client, ProxyContextPtr context);

}  // namespace tarnel
