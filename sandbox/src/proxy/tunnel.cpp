#include "proxy/tunnel.hpp"

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/tunnel_room.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Size of the per-thread copy buffer, and so the most one read moves. On loopback the size of
// each read and write decides the throughput of a bulk stream: relayed through 64 KiB it carried
// about 0.36 of the direct stream here, through 1 MiB about 0.55, through 4 MiB about 0.65, and
// through a pipe with splice(2) about 0.46. The buffer's pages become resident as reads fill
// them, so a thread that has relayed bulk data keeps up to this much; idle tunnels hold nothing.
constexpr std::size_t kCopyChunk = 4 * 1024 * 1024;

// The calling thread's copy buffer. Fetched through a call after every resumption: a coroutine may
// resume on another thread, and a compiler may keep a thread_local's address across a suspension.
// Allocated on the first relay of the thread, not in its static TLS block: the loader and every
// thread start clear that block, so a large buffer there would cost start-up time and idle memory
// in each worker, and in the normal mode, which never relays. Its pages become resident only as
// far as reads have filled it.
[[gnu::noinline]] std::span<char, kCopyChunk> thread_chunk() {
  thread_local const std::unique_ptr<char[]> chunk =
      std::make_unique_for_overwrite<char[]>(kCopyChunk);
  return std::span<char, kCopyChunk>(chunk.get(), kCopyChunk);
}

// True for the errors of a non-blocking call that found nothing to do.
bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Moves what `from` holds right now, at most `most` bytes (one read, no waiting), to `to` through
// the calling thread's buffer. When `to` cannot take it all at once, only the unsent rest is kept,
// in a private buffer, until `to` takes it. `moved` is the number of bytes read: 0 with
// `would_block` when `from` had nothing. End of stream is `asio::error::eof`. Both sockets must be
// non-blocking.
asio::awaitable<error_code> copy_available(tcp::socket& from, tcp::socket& to, std::size_t most,
                                           std::size_t& moved) {
  // No suspension between this read and the write below, so the per-thread chunk is ours.
  const auto chunk = thread_chunk();
  error_code ec;
  moved = from.read_some(asio::buffer(chunk.data(), std::min(most, chunk.size())), ec);
  if (ec) {
    moved = 0;
    co_return ec;
  }
  std::size_t written = to.write_some(asio::buffer(chunk.data(), moved), ec);
  if (would_block(ec)) {
    written = 0;
    ec = {};
  }
  if (!ec && written < moved) {
    // The destination is slow: keep just the unsent rest until it drains.
    std::vector<char> pending(chunk.data() + written, chunk.data() + moved);
    co_await asio::async_write(to, asio::buffer(pending),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

// Ends a direction: at end of stream, shuts down `to`'s sending half and succeeds; on any other
// error closes both sockets, which aborts the opposite direction, and returns the error.
error_code finish_direction(tcp::socket& from, tcp::socket& to, error_code ec) {
  error_code ignored;
  if (ec == asio::error::eof) {
    // "Not connected" and the like mean the peer is gone already.
    to.shutdown(tcp::socket::shutdown_send, ignored);
    return {};
  }
  from.close(ignored);
  to.close(ignored);
  return ec;
}

// One direction of a tunnel, until end of stream or an error. Small messages are read in small
// reads, with no question asked; once a read comes back full the direction carries bulk data, and
// each read takes as much as the destination has room for, so that its write nearly always
// completes at once.
asio::awaitable<error_code> transfer(tcp::socket& from, tcp::socket& to) {
  error_code ec;
  std::size_t moved = 0;
  for (;;) {
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const std::size_t most = moved >= kSmallRead ? send_room(to, kCopyChunk) : kSmallRead;
    ec = co_await copy_available(from, to, most, moved);
    if (would_block(ec)) continue;
    if (ec) break;
  }
  co_return finish_direction(from, to, ec);
}

}  // namespace

asio::awaitable<error_code> relay(tcp::socket& a, tcp::socket& b) {
  using namespace asio::experimental::awaitable_operators;
  error_code ec;
  // The proxy's sockets are non-blocking from the start; asking the system again costs a call.
  if (!a.non_blocking()) a.non_blocking(true, ec);
  if (!ec && !b.non_blocking()) b.non_blocking(true, ec);
  if (ec) co_return ec;
  const auto [a_to_b, b_to_a] = co_await (transfer(a, b) && transfer(b, a));
  // The direction that failed first reports; the other one only saw its sockets being closed.
  if (a_to_b && a_to_b != asio::error::operation_aborted) co_return a_to_b;
  if (b_to_a && b_to_a != asio::error::operation_aborted) co_return b_to_a;
  co_return a_to_b ? a_to_b : b_to_a;
}

}  // namespace tarnel
