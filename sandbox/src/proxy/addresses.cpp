#include "proxy/addresses.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "platform/socket_connect.hpp"
#include "proxy/name_lookup.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class UtilErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnel.util"; }
  std::string message(int) const override { return "could not resolve to any address"; }
};

}  // namespace

boost::system::error_code no_addresses_error() {
  static const UtilErrorCategory category;
  return {1, category};
}

std::string format_authority(std::string_view host, std::uint16_t port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos;
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

asio::awaitable<std::vector<IpAddress>> resolve_addresses(std::string host, std::uint16_t port) {
  std::vector<IpAddress> addresses;
  // Address parsers and lookups stop at a NUL byte: "127.0.0.1\0.allowed.example" would be decided
  // on as a whole name but resolved as its first part. Such a name has no addresses.
  if (host.find('\0') != std::string::npos) co_return addresses;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    // A literal resolves to itself; no lookup needed.
    addresses.push_back(literal);
    co_return addresses;
  }
  // Never destroyed: its threads may still be inside a lookup when the process ends.
  static LookupPool* const pool = new LookupPool(system_lookup, kLookupThreads, kLookupDeadline);
  for (const auto& address : co_await pool->lookup(std::move(host), port)) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  co_return addresses;
}

asio::awaitable<tl::expected<tcp::socket, boost::system::error_code>> connect_to_any(
    std::span<const IpAddress> addresses, std::uint16_t port,
    std::chrono::steady_clock::duration deadline, Watchdog& watchdog) {
  const auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last = no_addresses_error();
  tcp::socket socket(executor);
  const BoundedWait wait(watchdog, socket, deadline);
  for (const auto& address : addresses) {
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
    // Non-blocking from the start: the relay needs it so, and asio then has no need to set it.
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) {
      ec = co_await connect_socket(socket, {address, port});
    }
    if (!ec) co_return std::move(socket);
    if (wait.expired()) co_return tl::unexpected(boost::system::error_code(asio::error::timed_out));
    last = ec;
  }
  co_return tl::unexpected(last);
}

}  // namespace tarnel
