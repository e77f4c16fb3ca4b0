// Linux: a direction that carries bulk data moves it with splice(2) through a pipe of its own, so
// the bytes go from socket to socket without being copied through user space.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/tunnel_copy.hpp"

namespace tarnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Room the pipe asks for: each splice moves up to this much. The kernel holds pages only for the
// bytes in flight; past the per-user pipe quota it grants less, which only means smaller moves.
constexpr int kPipeCapacity = 1 << 20;

error_code last_error() {
  return error_code(errno, asio::error::get_system_category());
}

class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }

  bool is_open() const { return read_ >= 0; }

  // False when no pipe can be had (descriptor limits and the like): the caller keeps copying.
  bool open() {
    // splice into a socket whose peer is gone raises SIGPIPE where send() would not; the process
    // that relays must see EPIPE instead.
    [[maybe_unused]] static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, kPipeCapacity);  // refused: the default size still works
    return true;
  }

  int read_end() const { return read_; }
  int write_end() const { return write_; }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Moves everything the pipe holds (`held` bytes) to `to`, waiting while `to` is full.
asio::awaitable<error_code> drain(Pipe& pipe, tcp::socket& to, std::size_t held) {
  error_code ec;
  while (held > 0) {
    const ssize_t n = ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, held,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return last_error();
    co_await to.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
  co_return ec;
}

}  // namespace

// Starts by copying, which costs nothing while idle; the first read that fills the whole copy
// buffer marks a bulk stream, which gets a pipe for the rest of its life.
asio::awaitable<error_code> transfer(tcp::socket& from, tcp::socket& to) {
  Pipe pipe;
  error_code ec;
  for (;;) {
    co_await from.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!pipe.is_open()) {
      std::size_t moved = 0;
      ec = co_await copy_available(from, to, moved);
      if (would_block(ec)) continue;
      if (ec) break;
      if (moved == kCopyChunk) pipe.open();
      continue;
    }
    // Move until the source runs dry; the pipe is empty whenever this loop reads.
    for (;;) {
      const ssize_t n = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr,
                                 kPipeCapacity, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN) ec = last_error();
        break;
      }
      if (n == 0) {
        ec = asio::error::eof;
        break;
      }
      ec = co_await drain(pipe, to, static_cast<std::size_t>(n));
      if (ec) break;
    }
    if (ec) break;
  }
  co_return finish_direction(from, to, ec);
}

}  // namespace tarnel
