// Proxy child processes on POSIX: posix_spawn with a pipe on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "network/proxy_child_platform.hpp"
#include "win32/host.hpp"
#include "win32/spawn_posix.hpp"

extern char** environ;

namespace tarnel::proxy_process {
namespace {

std::string errno_text(int error) {
  return host::os_error_text(static_cast<std::uint32_t>(error));
}

constexpr std::string_view kSessionVariable = "TARNEL_SANDBOX_SESSION_ID=";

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
  std::vector<std::string> arguments{program, "--run-proxy", "--policy-json", policy_json};
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with(kSessionVariable)) variables.emplace_back(*entry);
  }
  variables.push_back(std::string(kSessionVariable) + session_id);
  std::vector<char*> argv = host::null_terminated(arguments);
  std::vector<char*> envp = host::null_terminated(variables);

  // Close-on-exec, so that commands started later never hold the write end open.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return tl::unexpected(errno_text(errno));
  host::SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_ends[1], STDOUT_FILENO);
  if (!inherit_stderr) {
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  ::close(pipe_ends[1]);
  if (error != 0) {
    ::close(pipe_ends[0]);
    return tl::unexpected(errno_text(error));
  }
  return Started{pid, pipe_ends[0]};
}

tl::expected<std::string, std::string> read_first_line(NativePipe pipe) {
  const int fd = static_cast<int>(pipe);
  std::string line;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return tl::unexpected(errno_text(error));
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t newline = chunk.find('\n');
    line.append(chunk.substr(0, newline == std::string_view::npos ? chunk.size() : newline + 1));
    if (n == 0 || newline != std::string_view::npos) break;
  }
  ::close(fd);
  return line;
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

// A pid needs no release; the child stays running (and is reaped by init once this process ends).
void release(ProxyChild::NativeProcess) noexcept {}

}  // namespace tarnel::proxy_process
