#pragma once
// One direction of a tunnel: the pieces that every platform shares.
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnel {

// Size of the per-thread copy buffer, and so the most one read moves. On loopback the size of
// each read and write decides the throughput of a bulk stream: relayed through 64 KiB it carried
// about 0.36 of the direct stream here, through 1 MiB about 0.55, through 4 MiB about 0.65, and
// through a pipe with splice(2) about 0.46. The buffer's pages become resident as reads fill
// them, so a thread that has relayed bulk data keeps up to this much; idle tunnels hold nothing.
inline constexpr std::size_t kCopyChunk = 4 * 1024 * 1024;

// Moves what `from` holds right now (one read, no waiting) to `to` through the calling thread's
// buffer. The read takes no more than `to` has room for, so the write nearly always completes at
// once; when it does not, the unsent rest is kept in a private buffer until `to` takes it. `moved`
// is the number of bytes read: 0 with `would_block` when `from` had nothing. End of stream is
// `boost::asio::error::eof`. Both sockets must be non-blocking.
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

// One direction of a tunnel, until end of stream or an error (see `relay`).
boost::asio::awaitable<boost::system::error_code> transfer(boost::asio::ip::tcp::socket& from,
                                                           boost::asio::ip::tcp::socket& to);

// Platform layer (tunnel_room_posix.cpp, tunnel_room_win.cpp): about how many bytes `to` takes
// now without blocking, at most `limit`; `limit` where the system does not tell.
std::size_t send_room(boost::asio::ip::tcp::socket& to, std::size_t limit);

}  // namespace tarnel
