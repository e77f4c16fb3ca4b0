// POSIX stand-in for the launch: the command is started from its argument vector (the program is
// searched in the helper's own PATH, as CreateProcessW does), with the child environment as its
// whole environment, in the policy's working directory, sharing the helper's standard streams.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.hpp"
#include "platform/spawn_posix.hpp"
#include "runner/command_log.hpp"
#include "runner/runner.hpp"
#include "runner/runner_platform.hpp"

namespace tarnel {
namespace {

// 0 when the folder can be entered, else the errno that says why not.
int directory_error(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

}  // namespace

tl::expected<std::uint32_t, std::string> launch_and_wait(const std::vector<std::string>& command,
                                                         const ChildEnvironment& environment,
                                                         const std::string& working_directory,
                                                         const std::string& log_folder) {
  std::vector<std::string> arguments = command;
  std::vector<std::string> variables;
  for (const auto& [name, value] : sorted_environment(environment)) {
    variables.push_back(name + "=" + value);
  }
  std::vector<char*> argv = host::null_terminated(arguments);
  std::vector<char*> envp = host::null_terminated(variables);

  // A missing working directory fails the spawn itself, like CreateProcessW's lpCurrentDirectory.
  host::SpawnActions actions;
  int error = posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str());
  pid_t pid = 0;
  if (error == 0)
    error = posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data());
  if (error != 0) {
    // The spawn reports one errno for the chdir and the program alike; a working directory that
    // cannot be entered is told apart by looking at it.
    std::string what = command.front();
    if (const int cwd_error = directory_error(working_directory); cwd_error != 0) {
      what = "working directory " + working_directory;
      error = cwd_error;
    }
    const std::string message = "spawn failed: " + what + ": " +
                                host::system_message(static_cast<std::uint32_t>(error))
                                    .value_or("error " + std::to_string(error));
    debug_note(message + " (os error " + std::to_string(error) + ") | cwd=" + working_directory +
                   " | cmd=" + build_command_line(command) +
                   " | env_vars=" + std::to_string(variables.size()),
               log_folder);
    return tl::unexpected(message);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected("waitpid failed: " + std::to_string(errno));
  }
  // A child ended by a signal reports 128 + the signal number, as POSIX shells do.
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

}  // namespace tarnel
