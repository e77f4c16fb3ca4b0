// The POSIX stand-in's launcher. A child that must end with this process is forked, so that it can
// ask to be killed at its parent's death between fork and exec, where nothing can come in between;
// any other is started with posix_spawn, which searches this process's PATH like CreateProcessW.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/host.hpp"
#include "platform/process.hpp"

namespace tarnel {
namespace {

// The kernel's limit on one argument, its terminating null included (MAX_ARG_STRLEN).
constexpr std::size_t kLongestArgument = 32 * 4096;

// Owns a posix_spawn file-actions list.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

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

// The texts as the null-terminated pointer array of argv and envp; valid while `texts` is.
std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

LaunchError prepare_error(std::string message) {
  return {LaunchError::Stage::Prepare, 0, std::move(message), ""};
}

// 0 when the folder can be entered, else the errno that says why not.
int directory_error(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

// The system reports one errno for every step of a start; a working directory that cannot be
// entered is told apart by looking at it.
LaunchError start_error(const LaunchRequest& request, int error) {
  std::string what = request.program.empty() ? request.arguments.front() : request.program;
  if (request.working_directory) {
    if (const int cwd_error = directory_error(*request.working_directory); cwd_error != 0) {
      what = "working directory " + *request.working_directory;
      error = cwd_error;
    }
  }
  const auto code = static_cast<std::uint32_t>(error);
  const std::string message = "spawn failed: " + what + ": " +
                              host::system_message(code).value_or("error " + std::to_string(error));
  return {LaunchError::Stage::Start, code, message,
          message + " (os error " + std::to_string(error) + ") | cwd=" +
              request.working_directory.value_or("") + " | cmd=" + request.command_line +
              " | env_vars=" + std::to_string(request.environment.size())};
}

// What the child's standard descriptors become: -1 leaves one as it is, kNullDevice opens the
// null device on it, anything else is a descriptor to place there.
constexpr int kNullDevice = -2;

struct Placement {
  int input = -1;
  int output = -1;
  int error = -1;
};

int placement(StandardStream stream, int pipe_write) {
  switch (stream) {
    case StandardStream::Inherit:
      return -1;
    case StandardStream::Null:
      return kNullDevice;
    case StandardStream::Pipe:
      return pipe_write;
  }
  return -1;
}

tl::expected<pid_t, int> spawn_child(const LaunchRequest& request, const Placement& placed,
                                     char** argv, char** envp) {
  SpawnActions actions;
  int error = 0;
  const auto place = [&](int source, int target) {
    if (error != 0 || source == -1) return;
    if (source == kNullDevice) {
      error = posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                               target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else {
      error = posix_spawn_file_actions_adddup2(actions.get(), source, target);
    }
  };
  place(placed.input, STDIN_FILENO);
  place(placed.output, STDOUT_FILENO);
  place(placed.error, STDERR_FILENO);
  // Duplicating a descriptor onto itself clears its close-on-exec flag in the child.
  for (const NativeHandle fd : request.inherited) place(static_cast<int>(fd), static_cast<int>(fd));
  // A missing working directory fails the spawn itself, like CreateProcessW's lpCurrentDirectory.
  if (error == 0 && request.working_directory) {
    error = posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory->c_str());
  }
  pid_t pid = 0;
  if (error == 0) {
    error = request.program.empty()
                ? posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv, envp)
                : posix_spawn(&pid, request.program.c_str(), actions.get(), nullptr, argv, envp);
  }
  if (error != 0) return tl::unexpected(error);
  return pid;
}

// Runs in the forked child: only async-signal-safe calls until exec. Reports an errno on
// `report` and ends when it cannot exec.
[[noreturn]] void exec_child(pid_t parent, const LaunchRequest& request, const Placement& placed,
                             char** argv, char** envp, int report) {
  int error = 0;
  // The signal follows the thread that forked, which must live as long as the child should. A
  // parent that died before the request was armed is seen here as a new parent.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (::getppid() != parent) {
    ::_exit(1);
  }
  const auto place = [&error](int source, int target) {
    if (error != 0 || source == -1) return;
    if (source == kNullDevice) {
      source = ::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (source < 0) {
        error = errno;
        return;
      }
    }
    if (::dup2(source, target) < 0) error = errno;
  };
  place(placed.input, STDIN_FILENO);
  place(placed.output, STDOUT_FILENO);
  place(placed.error, STDERR_FILENO);
  for (const NativeHandle fd : request.inherited) {
    if (error == 0 && ::fcntl(static_cast<int>(fd), F_SETFD, 0) != 0) error = errno;
  }
  if (error == 0 && request.working_directory && ::chdir(request.working_directory->c_str()) != 0)
    error = errno;
  if (error == 0) {
    ::execve(request.program.c_str(), argv, envp);
    error = errno;
  }
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

tl::expected<pid_t, LaunchError> fork_child(const LaunchRequest& request, const Placement& placed,
                                            char** argv, char** envp) {
  if (request.program.empty()) {
    return tl::unexpected(
        prepare_error("a child that ends with this process needs a program path"));
  }
  auto report = make_pipe();
  if (!report) return tl::unexpected(prepare_error(std::move(report.error())));
  Fd report_read(static_cast<int>(report->read));
  Fd report_write(static_cast<int>(report->write));

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0)
    return tl::unexpected(prepare_error(host::os_error_text(static_cast<std::uint32_t>(errno))));
  if (pid == 0) exec_child(parent, request, placed, argv, envp, report_write.get());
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
    return tl::unexpected(start_error(request, error));
  }
  return pid;
}

}  // namespace

tl::expected<Launched, LaunchError> launch(const LaunchRequest& request) {
  // Close-on-exec, so that commands started later never hold the write end open.
  Fd output_read, output_write;
  if (request.output == StandardStream::Pipe) {
    auto made = make_pipe();
    if (!made) return tl::unexpected(prepare_error(std::move(made.error())));
    output_read.reset(static_cast<int>(made->read));
    output_write.reset(static_cast<int>(made->write));
  }
  const Placement placed{placement(request.input, -1),
                         placement(request.output, output_write.get()),
                         placement(request.error, -1)};
  std::vector<std::string> arguments = request.arguments;
  std::vector<std::string> variables = request.environment;
  std::vector<char*> argv = null_terminated(arguments);
  std::vector<char*> envp = null_terminated(variables);

  pid_t pid = 0;
  if (request.end_with_parent) {
    auto forked = fork_child(request, placed, argv.data(), envp.data());
    if (!forked) return tl::unexpected(std::move(forked.error()));
    pid = *forked;
  } else {
    auto spawned = spawn_child(request, placed, argv.data(), envp.data());
    if (!spawned) return tl::unexpected(start_error(request, spawned.error()));
    pid = *spawned;
  }
  Launched launched{Process(pid), std::nullopt};
  if (output_read.get() >= 0) launched.output = output_read.release();
  return launched;
}

bool command_fits(const LaunchRequest& request) {
  for (const auto& argument : request.arguments) {
    if (argument.size() >= kLongestArgument) return false;
  }
  return true;
}

tl::expected<std::string, std::string> current_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return tl::unexpected(host::os_error_text(static_cast<std::uint32_t>(errno)));
    if (static_cast<std::size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    buffer.resize(buffer.size() * 2);
  }
}

tl::expected<std::uint32_t, std::string> Process::wait() {
  if (process_ == 0) return tl::unexpected(std::string("no process to wait for"));
  const pid_t pid = static_cast<pid_t>(std::exchange(process_, 0));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected("waitpid failed: " + std::to_string(errno));
  }
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

// The pid is reaped right after the kill, and SIGKILL cannot be ignored, so the wait is short.
void Process::terminate() noexcept {
  if (process_ == 0) return;
  const pid_t pid = static_cast<pid_t>(std::exchange(process_, 0));
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A pid needs no release; the child stays running until it is terminated or this process ends.
void Process::release() noexcept {
  process_ = 0;
}

}  // namespace tarnel
