// Launch and wait on Windows: CreateProcessW with the prepared UTF-16 environment block and the
// helper's own standard handles; no job object, no restricted token.
#include <windows.h>

#include "platform/host.hpp"
#include "runner/command_log.hpp"
#include "runner/runner.hpp"
#include "runner/runner_platform.hpp"
#include "text/wide.hpp"

namespace tarnel {
namespace {

std::string last_error(std::string_view prefix) {
  return std::string(prefix) + std::to_string(GetLastError());
}

// Makes one standard handle inheritable; the failure texts name the call that failed.
tl::expected<void, std::string> inheritable_std_handle(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return tl::unexpected(last_error("GetStdHandle failed: "));
  }
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return tl::unexpected(last_error("SetHandleInformation failed: "));
  }
  return {};
}

}  // namespace

tl::expected<std::uint32_t, std::string> launch_and_wait(const std::vector<std::string>& command,
                                                         const ChildEnvironment& environment,
                                                         const std::string& working_directory,
                                                         const std::string& log_folder) {
  // CreateProcessW may write into the command line buffer, so it is a writable copy.
  const std::string command_line = build_command_line(command);
  std::wstring command_buffer = to_wide(command_line);
  const std::u16string block = build_environment_block(environment);
  const std::wstring cwd = to_wide(working_directory);

  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (auto made = inheritable_std_handle(which); !made) return tl::unexpected(made.error());
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};

  // No application name: the system takes the program from the command line and searches the
  // helper's own PATH, not the child's block.
  const BOOL created = CreateProcessW(
      nullptr, command_buffer.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
      const_cast<char16_t*>(block.data()), cwd.c_str(), &startup, &process);
  if (!created) {
    const DWORD code = GetLastError();
    const std::string text =
        host::system_message(code).value_or("Win32 error " + std::to_string(code));
    debug_note("CreateProcessW failed: " + std::to_string(code) + " (" + text +
                   ") | cwd=" + working_directory + " | cmd=" + command_line + " | env_u16_len=" +
                   std::to_string(block.size()) + " | si_flags=" + std::to_string(startup.dwFlags),
               log_folder);
    return tl::unexpected("CreateProcessW failed: " + std::to_string(code));
  }

  tl::expected<std::uint32_t, std::string> result;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
    result = tl::unexpected(last_error("WaitForSingleObject failed: "));
  } else if (DWORD exit_code = 0; !GetExitCodeProcess(process.hProcess, &exit_code)) {
    result = tl::unexpected(last_error("GetExitCodeProcess failed: "));
  } else {
    result = exit_code;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

}  // namespace tarnel
