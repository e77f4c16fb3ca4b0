/*
 * On Windows, each tunnel direction is carried by copy_transfer, returned unchanged.
 */
#include "network/tunnel_copy.hpp"

namespace tarnel {

boost::asio::awaitable<boost::system::error_code> transfer(boost::asio::ip::tcp::socket& from,
                                                           boost::asio::ip::tcp::socket& to) {
  return copy_transfer(from, to);
}

}  // namespace tarnel
