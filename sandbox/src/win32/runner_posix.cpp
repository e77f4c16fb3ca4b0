// POSIX stand-in for the launch: the command is started from its argument vector (the program is
// searched in the helper's own PATH, as CreateProcessW does), with the child environment as its
// whole environment, in the policy's working directory, sharing the helper's standard streams.
#include <sys/wait.h>

#include <cerrno>

#include "win32/command_log.hpp"
#include "win32/host.hpp"
#include "win32/runner.hpp"
#include "win32/runner_platform.hpp"
#include "win32/spawn_posix.hpp"

namespace tarnel {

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
    // "CreateProcessW failed: " names the Windows call; this stand-in names its own.
    const std::string code = std::to_string(error);
    debug_note("spawn failed: " + code + " (" +
                   host::system_message(static_cast<std::uint32_t>(error)).value_or("") +
                   ") | cwd=" + working_directory + " | cmd=" + build_command_line(command) +
                   " | env_vars=" + std::to_string(variables.size()),
               log_folder);
    return tl::unexpected("spawn failed: " + code);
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
