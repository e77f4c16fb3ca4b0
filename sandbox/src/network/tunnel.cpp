#include "network/tunnel.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "network/tunnel_copy.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<error_code> relay(tcp::socket& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  a.non_blocking(true, ec);
  if (!ec) b.non_blocking(true, ec);
  if (ec) co_return ec;
  const auto [a_to_b, b_to_a] = co_await (transfer(a, b) && transfer(b, a));
  // The direction that failed first reports; the other one only saw its sockets being closed.
  if (a_to_b && a_to_b != asio::error::operation_aborted) co_return a_to_b;
  if (b_to_a && b_to_a != asio::error::operation_aborted) co_return b_to_a;
  co_return a_to_b ? a_to_b : b_to_a;
}

}  // namespace tarnel
