#include "network/tunnel.hpp"

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// The calling thread's copy buffer. Fetched through a call after every resumption: a coroutine may
// resume on another thread, and a compiler may keep a thread_local's address across a suspension.
// Allocated on the first relay of the thread, not in its static TLS block: the loader and every
// thread start clear that block, so 64 KiB there would cost start-up time and idle memory in each
// worker, and in the normal mode, which never relays.
[[gnu::noinline]] std::span<char, kChunk> thread_chunk() {
  thread_local const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  return std::span<char, kChunk>(chunk.get(), kChunk);
}

bool would_block(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

asio::awaitable<error_code> transfer(tcp::socket& from, tcp::socket& to) {
  error_code ec;
  for (;;) {
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // No suspension between this read and the write below, so the per-thread chunk is ours.
    const auto chunk = thread_chunk();
    const std::size_t n = from.read_some(asio::buffer(chunk.data(), chunk.size()), ec);
    if (would_block(ec)) continue;
    if (ec == asio::error::eof) {
      error_code ignored;  // "not connected" and the like mean the peer is gone already
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return error_code{};
    }
    if (ec) break;
    std::size_t written = to.write_some(asio::buffer(chunk.data(), n), ec);
    if (would_block(ec)) {
      written = 0;
      ec = {};
    }
    if (ec) break;
    if (written < n) {
      // The destination is slow: keep just the unsent rest until it drains.
      std::vector<char> pending(chunk.data() + written, chunk.data() + n);
      co_await asio::async_write(to, asio::buffer(pending),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  // An error ends the whole tunnel; closing both sockets aborts the other direction.
  error_code ignored;
  from.close(ignored);
  to.close(ignored);
  co_return ec;
}

}  // namespace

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
