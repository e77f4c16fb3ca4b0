#include "runner/runner.hpp"

#include "platform/host.hpp"
#include "platform/process.hpp"
#include "runner/child_environment.hpp"
#include "runner/command_log.hpp"
#include "text/unicode.hpp"
#include "text/utf16.hpp"

namespace tarnel {
namespace {

constexpr std::string_view kProxyNote =
    "sandbox: note - on Windows, network filtering is via proxy env vars only (no kernel egress "
    "block)";

// Used exactly as the policy holds it: no existence test, no conversion to an absolute path.
std::string working_directory(const SandboxPolicy& policy) {
  if (const auto* readwrite = std::get_if<WorkspaceReadwrite>(&policy)) return readwrite->cwd;
  if (const auto* readonly = std::get_if<WorkspaceReadonly>(&policy)) return readonly->cwd;
  return ".";
}

bool needs_quotes(std::string_view argument) {
  if (argument.empty()) return true;
  for (std::size_t pos = 0; pos < argument.size();) {
    const char32_t c = next_code_point(argument, pos);
    if (c == U'"' || unicode::is_white_space(c)) return true;
  }
  return false;
}

// Starts the command with the prepared environment as its whole environment, in the working
// directory, with the helper's own standard handles; the program is searched in the helper's
// own PATH. A launch failure is also described in detail through debug_note into `log_folder`.
tl::expected<std::uint32_t, std::string> launch_and_wait(const std::vector<std::string>& command,
                                                         const ChildEnvironment& environment,
                                                         const std::string& cwd,
                                                         const std::string& log_folder) {
  LaunchRequest request;
  request.arguments = command;
  request.command_line = build_command_line(command);
  for (const auto& [name, value] : sorted_environment(environment)) {
    request.environment.push_back(name + "=" + value);
  }
  request.working_directory = cwd;
  auto launched = launch(request);
  if (!launched) {
    if (!launched.error().detail.empty()) debug_note(launched.error().detail, log_folder);
    return tl::unexpected(std::move(launched.error().message));
  }
  return launched->process.wait();
}

}  // namespace

std::string quote_windows_arg(std::string_view argument) {
  if (!needs_quotes(argument)) return std::string(argument);
  // Backslashes are literal unless a run of them ends at a double quote, where they escape in
  // pairs; the run before the closing quote therefore doubles. Multi-byte characters contain no
  // backslash or quote byte, so walking bytes is walking characters here.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
      quoted.push_back('"');
      backslashes = 0;
    } else {
      quoted.append(backslashes, '\\');
      quoted.push_back(c);
      backslashes = 0;
    }
  }
  quoted.append(2 * backslashes, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string build_command_line(const std::vector<std::string>& command) {
  std::string line;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i != 0) line.push_back(' ');
    line += quote_windows_arg(command[i]);
  }
  return line;
}

tl::expected<std::uint32_t, std::string> run_sandboxed_command(
    const std::vector<std::string>& command, const SandboxPolicy& policy, bool preflight,
    NetworkMode mode, std::optional<ProxyPorts> ports) {
  auto environment = build_child_environment(mode, ports);
  if (!environment) return tl::unexpected(std::move(environment.error()));
  const std::string cwd = working_directory(policy);

  const auto profile = host::profile_folder();
  if (!profile) return tl::unexpected(std::string("Could not determine home directory"));
  const std::string log_folder = host::join_path(*profile, kLogFolderName);
  if (auto made = host::create_directories(log_folder); !made) {
    return tl::unexpected(std::move(made.error()));
  }

  append_command_log("START: " + summarize_command(command), log_folder);
  if (mode == NetworkMode::Proxy) debug_note(kProxyNote, log_folder);
  if (preflight) return 0u;

  auto exit_code = launch_and_wait(command, *environment, cwd, log_folder);
  if (!exit_code) return exit_code;
  append_command_log(completion_line(summarize_command(command), *exit_code), log_folder);
  return exit_code;
}

}  // namespace tarnel
