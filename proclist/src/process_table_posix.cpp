// Linux stand-in for the Windows process calls, built on /proc.
//
// System calls are nearly all of the cost. Each process's /proc/PID/stat line holds the parent id,
// the command name, the CPU times and the resident set all at once, and its open file answers
// every later read with the line as it is then. So the stat files stay open from one scan to the
// next, and a process that has been seen before costs one read per snapshot. The executable's name
// is kept with the open file too, and read again only when the process has started another program.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "process_table.hpp"

namespace tarnel {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

template <typename T>
bool parse_number(std::string_view text, T& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

// Where the running program's code and stack were placed. A new program gets new places (they are
// randomised, and another program's code ends elsewhere), so a change means the process has started
// another program since. All zero when the reader may not inspect the process, which is also when
// its executable's link cannot be read.
struct ProgramMarks {
  std::uint64_t start_code = 0;
  std::uint64_t end_code = 0;
  std::uint64_t start_stack = 0;
  bool operator==(const ProgramMarks&) const = default;
};

// The fields of /proc/PID/stat used here. The command name sits in parentheses and may itself hold
// spaces and parentheses, so fields are counted after the last ')'.
struct StatLine {
  std::string comm;
  std::uint32_t parent_id = 0;
  std::uint32_t flags = 0;
  std::uint64_t user_ticks = 0;
  std::uint64_t system_ticks = 0;
  std::uint64_t resident_pages = 0;
  std::uint64_t start_ticks = 0;  // since boot
  ProgramMarks program;
};

std::optional<StatLine> parse_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == text.npos || close == text.npos || close < open) return std::nullopt;
  StatLine stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  // Fields after the name, numbered from 3 (state): 4 ppid, 9 flags, 14 utime, 15 stime,
  // 22 starttime, 24 rss, 26 startcode, 27 endcode, 28 startstack.
  std::string_view rest = text.substr(close + 1);
  bool ok = true;
  for (int field = 3; field <= 28 && ok; ++field) {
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
    if (field == 22) ok = parse_number(value, stat.start_ticks);
    if (field == 24) ok = parse_number(value, stat.resident_pages);
    if (field == 26) ok = parse_number(value, stat.program.start_code);
    if (field == 27) ok = parse_number(value, stat.program.end_code);
    if (field == 28) ok = parse_number(value, stat.program.start_stack);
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

// Opens /proc/PID/stat; `proc_fd` is an open /proc directory, or AT_FDCWD. Fails when the process
// is gone.
Fd open_stat(int proc_fd, std::uint32_t id) {
  ProcPath path(id, "stat");
  return Fd(::openat(proc_fd, proc_fd == AT_FDCWD ? path.c_str() : path.relative(),
                     O_RDONLY | O_CLOEXEC));
}

// The text of /proc/PID/stat: a few hundred bytes, well below the buffer.
class StatText {
 public:
  // The line as it is now; nothing once the process has ended.
  static std::optional<StatText> read(const Fd& stat_file) {
    StatText stat;
    ssize_t n;
    do {
      n = ::pread(stat_file.get(), stat.buffer_.data(), stat.buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    stat.size_ = static_cast<std::size_t>(n);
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

// The processes seen by earlier snapshots, each with its stat file kept open. A stat file belongs
// to the process it was opened for: once that process has ended, reading it fails, even when a new
// process has taken over the id. The table is module-wide, so snapshots take turns at it; the rest
// of a scan runs side by side with others.
class KnownProcesses {
 public:
  static KnownProcesses& instance() {
    // Never destroyed: a worker may still be scanning while the host process exits.
    static auto* known = new KnownProcesses;
    return *known;
  }

  tl::expected<ProcessTable, std::string> snapshot() {
    Fd proc_dir(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc_dir) return tl::unexpected(os_error_text("cannot read /proc", errno));
    // The directory stream and the base of the stat paths share one descriptor.
    const int proc_fd = proc_dir.get();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(proc_fd), ::closedir);
    if (!listing) return tl::unexpected(os_error_text("cannot read /proc", errno));
    (void)proc_dir.release();  // closed with the directory stream

    std::lock_guard lock(mutex_);
    ++snapshot_number_;
    ProcessTable table;
    while (const dirent* entry = ::readdir(listing.get())) {
      std::uint32_t id = 0;
      if (!parse_number(std::string_view(entry->d_name), id) || id == 0) continue;
      // A process that ends while the snapshot is taken is simply not in it.
      auto seen = read_process(proc_fd, id);
      if (!seen) continue;
      auto& [stat, usage] = *seen;
      table.add(id, stat.parent_id, std::move(stat.comm), stat.start_ticks, std::move(usage));
    }
    forget_ended();
    return table;
  }

 private:
  struct Known {
    Fd stat_file;
    ProgramMarks program;
    bool named = false;      // whether `executable` was read for `program`
    std::string executable;  // the executable's file name; empty when the link cannot be read
    std::uint64_t last_seen = 0;
  };

  // The process's stat line and usage, its name filled in whenever it is kept.
  std::optional<std::pair<StatLine, ProcessUsage>> read_process(int proc_fd, std::uint32_t id) {
    auto known = known_.find(id);
    std::optional<StatText> text;
    if (known != known_.end()) {
      text = StatText::read(known->second.stat_file);
      if (!text) {  // ended; the id may be someone else's by now
        known_.erase(known);
        known = known_.end();
      }
    }
    if (!text) {
      Fd stat_file = open_stat(proc_fd, id);
      if (!stat_file || !(text = StatText::read(stat_file))) return std::nullopt;
      if (known_.size() < kept_limit()) {
        Known process;
        process.stat_file = std::move(stat_file);
        known = known_.try_emplace(id, std::move(process)).first;
      }
    }
    auto stat = parse_stat(text->view());
    if (!stat) return std::nullopt;

    ProcessUsage usage = usage_of(*stat);
    if (stat->flags & kKernelThreadFlag) {
      // A kernel thread has no executable: its command name is final.
      usage.name = stat->comm;
    } else if (known != known_.end()) {
      Known& process = known->second;
      if (!process.named || process.program != stat->program) {
        process.executable = executable_name(id);
        process.program = stat->program;
        process.named = true;
      }
      usage.name = process.executable.empty() ? stat->comm : process.executable;
    }
    // A process not kept leaves its name to be read if it is reported.
    if (known != known_.end()) known->second.last_seen = snapshot_number_;
    return std::pair{std::move(*stat), std::move(usage)};
  }

  // Closes the stat files of processes that this snapshot did not list.
  void forget_ended() {
    std::erase_if(known_,
                  [this](const auto& entry) { return entry.second.last_seen != snapshot_number_; });
  }

  // At most a quarter of the host's descriptors, and no more than a large system needs.
  static std::size_t kept_limit() {
    static const std::size_t limit = [] {
      constexpr std::size_t kMost = 8192;
      rlimit descriptors{};
      if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return std::size_t{0};
      if (descriptors.rlim_cur == RLIM_INFINITY) return kMost;
      return std::min<std::size_t>(kMost, descriptors.rlim_cur / 4);
    }();
    return limit;
  }

  std::mutex mutex_;
  std::uint64_t snapshot_number_ = 0;
  std::unordered_map<std::uint32_t, Known> known_;
};

}  // namespace

tl::expected<ProcessTable, std::string> snapshot_process_table() {
  return KnownProcesses::instance().snapshot();
}

// The usage is the snapshot's: reading the stat line again would only repeat the same system calls
// a moment later. So a process that ends between the snapshot and this step is still reported, as
// it was at the snapshot. The executable's name is read here when the snapshot did not keep it.
std::optional<ProcessUsage> query_process_usage(std::uint32_t id,
                                                const ProcessTable::Entry* entry) {
  if (entry && entry->usage) {
    ProcessUsage usage = *entry->usage;
    if (usage.name.empty()) usage.name = executable_name(id);
    return usage;
  }
  // Not in the snapshot (started since, or a thread id, which /proc resolves but does not list):
  // the process is opened now, and its name stays unknown.
  Fd stat_file = open_stat(AT_FDCWD, id);
  if (!stat_file) return std::nullopt;
  auto text = StatText::read(stat_file);
  auto stat = text ? parse_stat(text->view()) : std::nullopt;
  return stat ? usage_of(*stat) : ProcessUsage{};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

}  // namespace tarnel
