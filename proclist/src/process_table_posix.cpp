// Linux stand-in for the Windows process calls, built on /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>

#include "process_table.hpp"

namespace tarnel {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Holds one small /proc file; /proc/PID/stat and statm stay far below the buffer size.
class ProcFile {
 public:
  // Reads `name` below the directory `dir_fd`; empty text when it cannot be read.
  ProcFile(int dir_fd, const char* name) {
    Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    ssize_t n;
    do {
      n = ::read(fd.get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) size_ = static_cast<std::size_t>(n);
  }
  std::string_view text() const { return {buffer_.data(), size_}; }

 private:
  std::array<char, 4096> buffer_;
  std::size_t size_ = 0;
};

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The fields of /proc/PID/stat that the table and the usage need. The command name sits in
// parentheses and may itself hold spaces and parentheses, so fields are counted after the last ')'.
struct StatLine {
  std::string_view comm;
  std::uint32_t parent_id = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
};

std::optional<StatLine> parse_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == text.npos || close == text.npos || close < open) return std::nullopt;
  StatLine stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  // Fields after the name, numbered from 3 (state): 4 ppid, 14 utime, 15 stime.
  std::string_view rest = text.substr(close + 1);
  bool ok = true;
  for (int field = 3; field <= 15 && ok; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == rest.npos) return std::nullopt;
    rest.remove_prefix(start);
    auto end = std::min(rest.find(' '), rest.size());
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == 4) ok = parse_number(value, stat.parent_id);
    if (field == 14) ok = parse_number(value, stat.user_ticks);
    if (field == 15) ok = parse_number(value, stat.system_ticks);
  }
  if (!ok) return std::nullopt;
  return stat;
}

// The file name of the running executable, or empty when the link cannot be read (kernel
// threads, or another user's process without the privilege).
std::string executable_name(int dir_fd) {
  std::array<char, 4096> path;
  ssize_t n = ::readlinkat(dir_fd, "exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) == path.size()) return {};
  std::string_view link(path.data(), static_cast<std::size_t>(n));
  // The kernel marks an executable replaced or removed since the start; the name stays the file's.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link.substr(link.rfind('/') + 1));
}

std::optional<std::uint32_t> pid_from_dirent(const char* name) {
  std::uint32_t id = 0;
  if (!parse_number(std::string_view(name), id) || id == 0) return std::nullopt;
  return id;
}

std::string os_error_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) +
         ")";
}

}  // namespace

tl::expected<ProcessTable, std::string> snapshot_process_table() {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return tl::unexpected(os_error_text("cannot read /proc", errno));
  int proc_fd = ::dirfd(proc.get());

  ProcessTable table;
  while (const dirent* entry = ::readdir(proc.get())) {
    auto id = pid_from_dirent(entry->d_name);
    if (!id) continue;
    // A process that ends while the snapshot is taken is simply not in it.
    Fd dir(::openat(proc_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;
    ProcFile stat_file(dir.get(), "stat");
    auto stat = parse_stat(stat_file.text());
    if (!stat) continue;
    std::string name = executable_name(dir.get());
    if (name.empty()) name = stat->comm;
    table.add(*id, stat->parent_id, std::move(name));
  }
  return table;
}

std::optional<ProcessUsage> query_process_usage(std::uint32_t id) {
  std::string dir_path = "/proc/" + std::to_string(id);
  // Holding the directory keeps every read below on this one process even if its id is reused.
  Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;

  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);

  ProcessUsage usage;
  if (auto stat = parse_stat(ProcFile(dir.get(), "stat").text()); stat && ticks_per_second > 0) {
    usage.cpu_ms = (stat->user_ticks + stat->system_ticks) * 1000 /
                   static_cast<std::uint64_t>(ticks_per_second);
  }
  // statm: total size, then the resident set, both in pages.
  ProcFile statm(dir.get(), "statm");
  std::string_view text = statm.text();
  auto first = text.find(' ');
  if (first != text.npos) {
    std::string_view resident = text.substr(first + 1, text.find(' ', first + 1) - first - 1);
    std::uint64_t pages = 0;
    if (parse_number(resident, pages) && page_size > 0) {
      usage.working_set_bytes = pages * static_cast<std::uint64_t>(page_size);
    }
  }
  return usage;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace tarnel
