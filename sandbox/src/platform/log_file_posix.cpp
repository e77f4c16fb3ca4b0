#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/log_file.hpp"

namespace tarnel {

tl::expected<LogFile, std::string> LogFile::open(const std::string& path) {
  // Not waiting in the open: a pipe without a reader fails at once (ENXIO) instead of holding up
  // the start. Writes then block again; the log's writer thread is the one that waits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  const auto failure = [](int error) {
    return tl::unexpected(std::system_category().message(error) + " (os error " +
                          std::to_string(error) + ")");
  };
  if (fd < 0) return failure(errno);
  LogFile file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
  return file;
}

LogFile::~LogFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool LogFile::append(std::string_view bytes) {
  // A regular file takes the whole write at once; the loop only finishes a write that a signal or
  // a full disk cut short.
  while (!bytes.empty()) {
    const auto written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool LogFile::on_disk() const {
  struct stat status {};
  return ::fstat(static_cast<int>(handle_), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace tarnel
