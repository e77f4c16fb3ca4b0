/*
 * Reads a whole file through a raw descriptor in 16 KiB chunks into one string, and deletes files
 * without reporting the outcome. Errors become the host's "(os error N)" text built from errno.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"
#include "platform/host.hpp"

namespace tarnel {

tl::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open (missing file, no permission) returns before anything is allocated.
  if (fd < 0) return tl::unexpected(host::os_error_text(static_cast<std::uint32_t>(errno)));
  std::string bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read of zero bytes is end of file; an empty file returns an empty string.
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved first because the close below may overwrite it.
      const int code = errno;
      ::close(fd);
      return tl::unexpected(host::os_error_text(static_cast<std::uint32_t>(code)));
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void delete_file_quietly(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace tarnel
