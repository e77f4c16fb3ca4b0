// Pipes on POSIX: close-on-exec descriptors; a launch clears the flag in the child for the ends it
// passes on.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/host.hpp"
#include "platform/pipe.hpp"

namespace tarnel {
namespace {

std::string errno_text(int error) {
  return host::os_error_text(static_cast<std::uint32_t>(error));
}

}  // namespace

tl::expected<PipeEnds, std::string> make_pipe() {
  int ends[2];
  // O_CLOEXEC is set on both ends at creation, so neither end reaches an exec'd child until a
  // launch clears the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(errno_text(errno));
  for (int& end : ends) {
    // An end numbered 0 to 2 can only appear when the process started with a standard descriptor
    // closed. Such an end would be overwritten when a child's streams are placed, so it is moved.
    if (end > STDERR_FILENO) continue;
    // The duplicate takes the lowest free number of at least 3 and keeps close-on-exec.
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // errno is saved before the close below can change it.
    const int error = errno;
    ::close(end);
    end = moved;
    // The failed end is already closed and set to -1, so only the other end is closed here.
    if (moved < 0) {
      for (const int other : ends) {
        if (other >= 0) ::close(other);
      }
      return tl::unexpected(errno_text(error));
    }
  }
  return PipeEnds{ends[0], ends[1]};
}

tl::expected<std::size_t, std::string> read_chunk(NativeHandle pipe, char* buffer,
                                                  std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(pipe), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Signal interruptions are retried, and any other error is returned as text.
    if (errno != EINTR) return tl::unexpected(errno_text(errno));
  }
}

tl::expected<void, std::string> write_all(NativeHandle pipe, std::string_view bytes) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // With SIGPIPE blocked, writing to a pipe whose reader is gone fails with EPIPE instead of
  // ending the process. The mask stays in place after return.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(pipe), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_text(errno));
    // A write that takes nothing is reported as EIO, so the loop cannot spin.
    if (n == 0) return tl::unexpected(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void close_handle(NativeHandle handle) noexcept {
  ::close(static_cast<int>(handle));
}

std::string handle_text(NativeHandle handle) {
  return std::to_string(handle);
}

tl::expected<std::string, std::string> read_inherited_pipe(std::string_view text) {
  int fd = -1;
  const auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // The whole text must be a non-negative decimal number, so "12x", "" and "-1" are all rejected.
  if (parse_error != std::errc{} || end != text.data() + text.size() || fd < 0) {
    return tl::unexpected("not a descriptor: " + std::string(text));
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    auto n = read_chunk(fd, buffer, sizeof buffer);
    // Both end of stream and a read error close the descriptor before returning.
    if (!n || *n == 0) {
      ::close(fd);
      if (!n) return tl::unexpected(std::move(n.error()));
      return contents;
    }
    contents.append(buffer, *n);
  }
}

}  // namespace tarnel
