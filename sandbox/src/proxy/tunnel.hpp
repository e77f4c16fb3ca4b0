#pragma once
// The two-way byte relay of CONNECT and SOCKS5 tunnels.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tarnel {

// Copies bytes between the two sockets in both directions until both are done.
//
// Half-close rule: when a direction reads end of stream, it shuts down the sending half of its
// destination socket and ends; the opposite direction goes on until its own end of stream. The
// first read or write error ends the tunnel: both sockets are closed and the error is returned.
//
// Idle tunnels hold no buffer: each direction waits for readability and reads into a per-thread
// buffer; only a write that cannot complete at once keeps a private copy of its remaining bytes.
// Reads are 64 KiB at most until one comes back full; from then on (bulk data) they take up to
// 4 MiB, no more than the destination has room for (on Linux).
// Must run where one handler runs at a time (the connection's one-thread event loop, or a
// strand): both directions touch both sockets.
boost::asio::awaitable<boost::system::error_code> relay(boost::asio::ip::tcp::socket& a,
                                                        boost::asio::ip::tcp::socket& b);

}  // namespace tarnel
