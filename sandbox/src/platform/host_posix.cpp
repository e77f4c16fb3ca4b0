// POSIX stand-in for the runner's system services: the profile folder is $HOME, files are plain
// POSIX files, errors carry errno.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/host.hpp"
#include "text/unicode.hpp"

// The process's own variable list, a null-terminated array of "name=value" strings.
extern char** environ;

namespace tarnel::host {
namespace {

// Closes the descriptor when its scope ends, so write_file and append_line release it on every
// return path. A negative value, as from a failed open, is never closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all bytes, retrying short writes; false on the first error.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write returns the count it took, and the rest is retried from that point.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> profile_folder() {
  std::optional<std::string> folder;
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folder = home;
  } else {
    // A fixed 16 KiB scratch buffer for the passwd strings. If getpwuid_r fails or finds no entry,
    // folder stays empty and the function returns nullopt.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
      folder = found->pw_dir;
    }
  }
  // The check applies to either source, so a home path that is not valid UTF-8 gives nullopt
  // rather than raw bytes.
  if (folder && !unicode::is_valid_utf8(*folder)) return std::nullopt;
  return folder;
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> variables;
  // A null environ is treated as an empty environment.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Entries without any '=' are skipped.
    if (equals == std::string_view::npos) continue;
    // The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c". emplace
    // keeps the first of two entries with the same name.
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

std::optional<std::string> process_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A value that is present but not valid UTF-8 is reported as absent.
  if (value == nullptr || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // "/home/u" plus "x" gives "/home/u/x". "/" plus "x" gives "/x", with no doubled slash, and ""
  // plus "x" gives "/x".
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::optional<std::string> system_message(std::uint32_t code) {
  const char* text = std::strerror(static_cast<int>(code));
  if (text == nullptr) return std::nullopt;
  return std::string(unicode::trim(text));
}

std::string os_error_text(std::uint32_t code) {
  // For code 13 the result is "<strerror text> (os error 13)". The "Unknown error 13" fallback is
  // used only when strerror returns null.
  return system_message(code).value_or("Unknown error " + std::to_string(code)) + " (os error " +
         std::to_string(code) + ")";
}

tl::expected<void, std::string> create_directories(const std::string& path) {
  std::error_code error;
  // The error_code overload reports instead of throwing, and an existing directory leaves error
  // clear. The error's value is passed on as the os error code.
  std::filesystem::create_directories(path, error);
  if (error) return tl::unexpected(os_error_text(static_cast<std::uint32_t>(error.value())));
  return {};
}

bool metadata_readable(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

tl::expected<void, std::string> write_file(const std::string& path, std::string_view bytes,
                                           bool executable) {
  // O_TRUNC empties an existing file. The mode applies only when the file is created, so an
  // existing file keeps its permissions.
  const FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0755 : 0644));
  if (file.get() < 0 || !write_all(file.get(), bytes)) {
    // errno is read straight after the failed open or write. The descriptor is closed later, by
    // the destructor.
    return tl::unexpected(os_error_text(static_cast<std::uint32_t>(errno)));
  }
  return {};
}

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

void append_line(const std::string& path, std::string_view text) {
  const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  // A failed open drops the line without any report.
  if (file.get() < 0) return;
  // Two writes, as on Windows: concurrent runs may interleave between a line and its end.
  write_all(file.get(), text);
  write_all(file.get(), "\n");
}

void write_standard_error(std::string_view text) {
  // Short writes are retried, and a failure is not reported.
  write_all(STDERR_FILENO, text);
}

}  // namespace tarnel::host
