#pragma once
// Helpers shared by the HTTP, CONNECT and SOCKS5 paths: authority text, name resolution and
// connecting to exactly the addresses a decision was taken on.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

#include "policy/matcher.hpp"
#include "proxy/watchdog.hpp"

namespace tarnel {

// "host:port", or "[host]:port" when the host contains a colon.
std::string format_authority(std::string_view host, std::uint16_t port);

// The distinct addresses of a destination: the host itself when it is an IP literal, plus every
// address a lookup of host and port returns. A failed lookup contributes nothing; never fails.
// Lookups run side by side off the event loop; one not done by its deadline contributes nothing.
boost::asio::awaitable<std::vector<IpAddress>> resolve_addresses(std::string host,
                                                                 std::uint16_t port);

// Connects to the given addresses in order; the first success wins, else the last attempt's error.
// Only these addresses are tried: a second lookup could answer differently (DNS rebinding) and
// reach a network the decision never saw. An empty list fails with `no_addresses_error()`; an
// attempt still under way once `deadline` has passed fails with `asio::error::timed_out`, and no
// later one is made. `watchdog` keeps the deadline.
boost::asio::awaitable<tl::expected<boost::asio::ip::tcp::socket, boost::system::error_code>>
connect_to_any(std::span<const IpAddress> addresses, std::uint16_t port,
               std::chrono::steady_clock::duration deadline, Watchdog& watchdog);

// "could not resolve to any address"
boost::system::error_code no_addresses_error();

}  // namespace tarnel
