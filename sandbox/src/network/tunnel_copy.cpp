#include "network/tunnel_copy.hpp"

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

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

}  // namespace

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<error_code> copy_available(tcp::socket& from, tcp::socket& to, std::size_t& moved) {
  // No suspension between this read and the write below, so the per-thread chunk is ours.
  const auto chunk = thread_chunk();
  error_code ec;
  moved = from.read_some(asio::buffer(chunk.data(), send_room(to, chunk.size())), ec);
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

asio::awaitable<error_code> transfer(tcp::socket& from, tcp::socket& to) {
  error_code ec;
  for (;;) {
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::size_t moved = 0;
    ec = co_await copy_available(from, to, moved);
    if (would_block(ec)) continue;
    if (ec) break;
  }
  co_return finish_direction(from, to, ec);
}

}  // namespace tarnel
