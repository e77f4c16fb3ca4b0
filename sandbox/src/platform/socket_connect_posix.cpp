// POSIX: asio's connect asks poll(2) whether a connection in progress is done before it asks for
// its result, though the readiness wait has just said so; here the result is asked for at once,
// one system call less per connection.
#include "platform/socket_connect.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel {

boost::asio::awaitable<boost::system::error_code> connect_socket(
    boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& endpoint) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const auto fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return ec;
  if (errno != EINPROGRESS)
    co_return boost::system::error_code(errno, asio::error::get_system_category());
  co_await socket.async_wait(asio::ip::tcp::socket::wait_write,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  co_return boost::system::error_code(error, asio::error::get_system_category());
}

}  // namespace tarnel
