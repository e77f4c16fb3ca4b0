// Proxy child processes on POSIX: fork and exec with a pipe on standard output. The child asks to
// be killed when its parent dies, between fork and exec, where nothing can come in between.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/host.hpp"
#include "platform/spawn_posix.hpp"
#include "run/proxy_child_platform.hpp"

extern char** environ;

namespace tarnel::proxy_process {
namespace {

std::string errno_text(int error) {
  return host::os_error_text(static_cast<std::uint32_t>(error));
}

constexpr std::string_view kSessionVariable = "TARNEL_SANDBOX_SESSION_ID=";

// The kernel's limit on one argument, its terminating null included (MAX_ARG_STRLEN).
constexpr std::size_t kLongestArgument = 32 * 4096;

// Owns a descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A close-on-exec pipe whose ends are above the standard descriptors, so that placing the
// child's standard streams cannot overwrite them.
tl::expected<void, std::string> make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(errno_text(errno));
  for (int& end : ends) {
    if (end > STDERR_FILENO) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (const int other : ends) {
        if (other >= 0) ::close(other);
      }
      return tl::unexpected(errno_text(error));
    }
  }
  read_end.reset(ends[0]);
  write_end.reset(ends[1]);
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs in the forked child: only async-signal-safe calls until exec. Reports an errno on
// `report` and ends when it cannot exec.
[[noreturn]] void exec_child(pid_t parent, const char* program, char** argv, char** envp,
                             int stdout_write, int policy_read, bool inherit_stderr, int report) {
  int error = 0;
  // The signal follows the thread that forked; that is the supervisor's, which lives as long as
  // the run. A parent that died before the request was armed is seen here as a new parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (::getppid() != parent) {
    ::_exit(1);
  }
  const auto place = [&error](int fd, int target) {
    if (error == 0 && fd >= 0 && ::dup2(fd, target) < 0) error = errno;
  };
  const auto null_device = [&error](int flags) {
    if (error != 0) return -1;
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) error = errno;
    return fd;
  };
  place(null_device(O_RDONLY), STDIN_FILENO);
  place(stdout_write, STDOUT_FILENO);
  if (!inherit_stderr) place(null_device(O_WRONLY), STDERR_FILENO);
  if (error == 0 && policy_read >= 0 && ::fcntl(policy_read, F_SETFD, 0) != 0) error = errno;
  if (error == 0) {
    ::execve(program, argv, envp);
    error = errno;
  }
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

tl::expected<std::string, std::string> current_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return tl::unexpected(errno_text(errno));
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

tl::expected<Started, std::string> spawn(const std::string& program, const std::string& policy_json,
                                         const std::string& session_id, bool inherit_stderr) {
  // Close-on-exec, so that commands started later never hold the write end open.
  Fd stdout_read, stdout_write, policy_read, policy_write;
  if (auto made = make_pipe(stdout_read, stdout_write); !made) return tl::unexpected(made.error());
  std::vector<std::string> arguments{program, "--run-proxy", "--policy-json", policy_json};
  if (policy_json.size() >= kLongestArgument) {
    if (auto made = make_pipe(policy_read, policy_write); !made) {
      return tl::unexpected(made.error());
    }
    arguments[2] = "--policy-handle";
    arguments[3] = std::to_string(policy_read.get());
  }
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kSessionVariable)) variables.emplace_back(*entry);
  }
  variables.push_back(std::string(kSessionVariable) + session_id);
  std::vector<char*> argv = host::null_terminated(arguments);
  std::vector<char*> envp = host::null_terminated(variables);
  Fd report_read, report_write;
  if (auto made = make_pipe(report_read, report_write); !made) return tl::unexpected(made.error());

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(errno_text(errno));
  if (pid == 0) {
    exec_child(parent, program.c_str(), argv.data(), envp.data(), stdout_write.get(),
               policy_read.get(), inherit_stderr, report_write.get());
  }
  stdout_write.reset();
  policy_read.reset();
  report_write.reset();

  // The report pipe closes on a successful exec; otherwise it carries the child's errno.
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(errno_text(error));
  }
  Started started{pid, stdout_read.release()};
  if (policy_write.get() >= 0) started.policy_write = policy_write.release();
  return started;
}

// SIGPIPE stays blocked in the calling thread (the reader, which ends soon after): a child that is
// gone fails the write instead of ending this process.
tl::expected<void, std::string> hand_over_policy(NativePipe pipe, std::string_view policy_json) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  const Fd fd(static_cast<int>(pipe));
  if (!write_all(fd.get(), policy_json)) return tl::unexpected(errno_text(errno));
  return {};
}

tl::expected<std::string, std::string> read_handed_policy(std::string_view handle) {
  int fd = -1;
  const auto [end, parse_error] = std::from_chars(handle.data(), handle.data() + handle.size(), fd);
  if (parse_error != std::errc{} || end != handle.data() + handle.size() || fd < 0) {
    return tl::unexpected("not a descriptor: " + std::string(handle));
  }
  Fd owned(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(errno_text(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

tl::expected<std::size_t, std::string> read_chunk(NativePipe pipe, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(pipe), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return tl::unexpected(errno_text(errno));
  }
}

void close_pipe(NativePipe pipe) noexcept {
  ::close(static_cast<int>(pipe));
}

// The pid is reaped right after the kill: that is this platform's way of releasing the process,
// and SIGKILL cannot be ignored, so the wait is short.
void terminate(ProxyChild::NativeProcess process) noexcept {
  const pid_t pid = static_cast<pid_t>(process);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A pid needs no release; the child stays running until it is terminated or this process ends.
void release(ProxyChild::NativeProcess) noexcept {}

}  // namespace tarnel::proxy_process
