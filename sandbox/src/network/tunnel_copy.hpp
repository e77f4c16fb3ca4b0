#pragma once
// The pieces of one tunnel direction that every platform shares.
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnel {

// Size of the per-thread copy buffer, and so the most one read moves.
inline constexpr std::size_t kCopyChunk = 64 * 1024;

// Moves what `from` holds right now (one read, no waiting) to `to` through the calling thread's
// buffer, waiting only while `to` cannot take it all; then only the unsent rest is kept, in a
// private buffer. `moved` is the number of bytes read: 0 with `would_block` when `from` had
// nothing. End of stream is `boost::asio::error::eof`. Both sockets must be non-blocking.
boost::asio::awaitable<boost::system::error_code> copy_available(boost::asio::ip::tcp::socket& from,
                                                                 boost::asio::ip::tcp::socket& to,
                                                                 std::size_t& moved);

// True for the errors of a non-blocking call that found nothing to do.
bool would_block(const boost::system::error_code& ec);

// Ends a direction: at end of stream, shuts down `to`'s sending half and succeeds; on any other
// error closes both sockets, which aborts the opposite direction, and returns the error.
boost::system::error_code finish_direction(boost::asio::ip::tcp::socket& from,
                                           boost::asio::ip::tcp::socket& to,
                                           boost::system::error_code ec);

// One direction of a tunnel, until end of stream or an error (see `relay`). Each platform has its
// own; `copy_transfer` is the portable one.
boost::asio::awaitable<boost::system::error_code> transfer(boost::asio::ip::tcp::socket& from,
                                                           boost::asio::ip::tcp::socket& to);
boost::asio::awaitable<boost::system::error_code> copy_transfer(boost::asio::ip::tcp::socket& from,
                                                                boost::asio::ip::tcp::socket& to);

}  // namespace tarnel
