#pragma once
// How much a tunnel direction reads at a time: the platform's part.
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

namespace tarnel {

// A read of this size needs no room query: a destination that cannot take it all at once leaves
// a rest of at most this much to keep.
inline constexpr std::size_t kSmallRead = 64 * 1024;

// About how many bytes `to` takes now without blocking, between kSmallRead and `limit`
// (tunnel_room_posix.cpp, tunnel_room_win.cpp).
std::size_t send_room(boost::asio::ip::tcp::socket& to, std::size_t limit);

}  // namespace tarnel
