#pragma once
// One client connection of the HTTP proxy port.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proxy/context.hpp"

namespace tarnel {

enum class ConnectionProtocol { undecided, http1, http2 };

// Which protocol the first bytes of a connection speak: HTTP/2 opens with its connection preface,
// anything else is HTTP/1.1. Undecided while the bytes so far are a proper prefix of the preface.
ConnectionProtocol detect_protocol(std::string_view first_bytes);

// Serves the connection until it ends. Runs on one event loop, one thread, for the
// connection's whole life, and owns its socket.
boost::asio::awaitable<void> serve_proxy_connection(boost::asio::ip::tcp::socket client,
                                                    ProxyContextPtr context);

}  // namespace tarnel
