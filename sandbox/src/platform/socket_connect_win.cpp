// Windows: asio's connect is ConnectEx, completed through the loop's completion port.
#include "platform/socket_connect.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel {

boost::asio::awaitable<boost::system::error_code> connect_socket(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace tarnel
