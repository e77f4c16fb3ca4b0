#pragma once
// Connecting a socket: the platform's part.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnel {

// Connects an open, non-blocking socket to `endpoint` as async_connect does, with its errors (a
// cancelled wait is operation_aborted) (socket_connect_posix.cpp, socket_connect_win.cpp).
boost::asio::awaitable<boost::system::error_code> connect_socket(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnel
