// Linux stand-in for the Windows process calls, built on /proc.
//
// System calls are nearly all of the cost, so each process of the snapshot costs one read of
// /proc/PID/stat: its line holds the parent id, the command name, the CPU times and the resident
// set all at once. Only reported processes cost one more call, the link read for the executable's
// name.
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

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// The fields of /proc/PID/stat used here. The command name sits in parentheses and may itself hold
// spaces and parentheses, so fields are counted after the last ')'.
struct StatLine {
  std::string comm;
  std::uint32_t parent_id = 0;
  std::uint32_t flags = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t resident_pages = 0;
};

std::optional<StatLine> parse_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == text.npos || close == text.npos || close < open) return std::nullopt;
  StatLine stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  // Fields after the name, numbered from 3 (state): 4 ppid, 9 flags, 14 utime, 15 stime, 24 rss.
  std::string_view rest = text.substr(close + 1);
  bool ok = true;
  for (int field = 3; field <= 24 && ok; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == rest.npos) return std::nullopt;
    rest.remove_prefix(start);
    auto end = std::min(rest.find(' '), rest.size());
    std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == 4) ok = parse_number(value, stat.parent_id);
    if (field == 9) ok = parse_number(value, stat.flags);
    if (field == 14) ok = parse_number(value, stat.user_ticks);
    if (field == 15) ok = parse_number(value, stat.system_ticks);
    if (field == 24) ok = parse_number(value, stat.resident_pages);
  }
  if (!ok) return std::nullopt;
  return stat;
}

// The kernel's task flag of its own threads (PF_KTHREAD, not part of the user-space headers).
constexpr std::uint32_t kKernelThreadFlag = 0x00200000;

// "/proc/PID/name", built without allocating.
class ProcPath {
 public:
  ProcPath(std::uint32_t id, std::string_view name) {
    char* end = std::copy(kProc.begin(), kProc.end(), text_.data());
    end = std::to_chars(end, end + 10, id).ptr;
    *end++ = '/';
    end = std::copy(name.begin(), name.end(), end);
    *end = '\0';
  }
  const char* c_str() const { return text_.data(); }
  // "PID/name", for use relative to an open /proc directory.
  const char* relative() const { return text_.data() + kProc.size(); }

 private:
  static constexpr std::string_view kProc = "/proc/";
  std::array<char, 32> text_;  // "/proc/", 10 digits, '/', a short name, '\0'
};

// The text of /proc/PID/stat: a few hundred bytes, well below the buffer.
class StatText {
 public:
  // Nothing when the process is gone; empty text when it went away during the read. `proc_fd` is
  // an open /proc directory, or AT_FDCWD.
  static std::optional<StatText> read(int proc_fd, std::uint32_t id) {
    ProcPath path(id, "stat");
    Fd fd(::openat(proc_fd, proc_fd == AT_FDCWD ? path.c_str() : path.relative(),
                   O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    StatText stat;
    ssize_t n;
    do {
      n = ::read(fd.get(), stat.buffer_.data(), stat.buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) stat.size_ = static_cast<std::size_t>(n);
    return stat;
  }
  std::string_view view() const { return {buffer_.data(), size_}; }

 private:
  std::array<char, 2048> buffer_;
  std::size_t size_ = 0;
};

ProcessUsage usage_of(const StatLine& stat) {
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  static const long page_size = ::sysconf(_SC_PAGESIZE);
  ProcessUsage usage;
  if (ticks_per_second > 0 && page_size > 0) {
    usage.cpu_ms =
        (stat.user_ticks + stat.system_ticks) * 1000 / static_cast<std::uint64_t>(ticks_per_second);
    usage.working_set_bytes = stat.resident_pages * static_cast<std::uint64_t>(page_size);
  }
  return usage;
}

// The file name of the running executable, or empty when the link cannot be read (kernel
// threads, a process already gone, or another user's process without the privilege).
std::string executable_name(std::uint32_t id) {
  std::array<char, 4096> path;
  ssize_t n = ::readlink(ProcPath(id, "exe").c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) == path.size()) return {};
  std::string_view link(path.data(), static_cast<std::size_t>(n));
  // The kernel marks an executable replaced or removed since the start; the name stays the file's.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  return std::string(link.substr(link.rfind('/') + 1));
}

std::string os_error_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error) + " (os error " + std::to_string(error) +
         ")";
}

}  // namespace

tl::expected<ProcessTable, std::string> snapshot_process_table() {
  // The directory stream and the base of the stat paths share one descriptor, so each process
  // costs three system calls: open, read and close of its stat line.
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return tl::unexpected(os_error_text("cannot read /proc", errno));
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::fdopendir(proc_fd), ::closedir);
  if (!proc) {
    int error = errno;
    ::close(proc_fd);
    return tl::unexpected(os_error_text("cannot read /proc", error));
  }

  ProcessTable table;
  while (const dirent* entry = ::readdir(proc.get())) {
    std::uint32_t id = 0;
    if (!parse_number(std::string_view(entry->d_name), id) || id == 0) continue;
    // A process that ends while the snapshot is taken is simply not in it.
    auto text = StatText::read(proc_fd, id);
    if (!text) continue;
    auto stat = parse_stat(text->view());
    if (!stat) continue;
    ProcessUsage usage = usage_of(*stat);
    // A kernel thread has no executable: its command name is final, and no link read is spent on
    // it later.
    if (stat->flags & kKernelThreadFlag) usage.name = stat->comm;
    table.add(id, stat->parent_id, std::move(stat->comm), std::move(usage));
  }
  return table;
}

// The usage is the snapshot's: reading the stat line again would only repeat the same system calls
// a moment later. So a process that ends between the snapshot and this step is still reported, as
// it was at the snapshot. The executable's name is read here, for reported processes only; most of
// the snapshot never is.
std::optional<ProcessUsage> query_process_usage(std::uint32_t id,
                                                const ProcessTable::Entry* entry) {
  if (entry && entry->usage) {
    ProcessUsage usage = *entry->usage;
    if (usage.name.empty()) usage.name = executable_name(id);
    return usage;
  }
  // Not in the snapshot (started since, or a thread id, which /proc resolves but does not list):
  // the process is opened now, and its name stays unknown.
  auto text = StatText::read(AT_FDCWD, id);
  if (!text) return std::nullopt;
  auto stat = parse_stat(text->view());
  return stat ? usage_of(*stat) : ProcessUsage{};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace tarnel
