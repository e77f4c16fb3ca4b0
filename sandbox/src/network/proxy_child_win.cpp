// Proxy child processes on Windows: CreateProcessW with a pipe on standard output.
#include <windows.h>

#include <vector>

#include "network/proxy_child_platform.hpp"
#include "win32/child_environment.hpp"
#include "win32/host.hpp"
#include "win32/runner.hpp"
#include "win32/wide.hpp"

namespace tarnel::proxy_process {
namespace {

// Call it right after the failing API call, before another call changes the thread's last error.
std::string last_error_text() {
  return host::os_error_text(GetLastError());
}

// NativePipe and NativeProcess carry Windows handles as integers; these two casts convert each
// way.
HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
std::intptr_t as_native(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// Owns one handle and closes it on destruction or reset. Both null and INVALID_HANDLE_VALUE count
// as empty, since failing Windows calls return one or the other. Copying is deleted so each handle
// is closed once, and release hands ownership out without closing.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

// A length below the buffer size means the whole path fit. Otherwise the buffer doubles and the
// call repeats, going from 260 to 520 to 1040 wide characters.
tl::expected<std::string, std::string> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return tl::unexpected(last_error_text());
    if (length < buffer.size()) {
      auto path = from_utf16(as_utf16({buffer.data(), length}));
      if (!path) return tl::unexpected(std::string("executable path is not valid Unicode"));
      return *path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

tl::expected<Started, std::string> spawn(const std::string& program, const std::string& policy_json,
                                         const std::string& session_id, bool inherit_stderr) {
  // insert_or_assign replaces any inherited session id instead of adding a second one.
  ChildEnvironment environment = host::environment_snapshot();
  environment.insert_or_assign("TARNEL_SANDBOX_SESSION_ID", session_id);
  const std::u16string block = build_environment_block(environment);
  // Quoted by the C runtime's rules, so that the child's argv holds the JSON text unchanged.
  std::wstring command_line =
      to_wide(build_command_line({program, "--run-proxy", "--policy-json", policy_json}));
  const std::wstring application = to_wide(program);

  // Inheritable, so the child can receive both pipe ends and the NUL handles; the read end is then
  // excluded below.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return tl::unexpected(last_error_text());
  Handle read_pipe(read_end);
  Handle write_pipe(write_end);
  // Only the child's end is inherited; our read end must not keep the pipe alive elsewhere.
  if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
    return tl::unexpected(last_error_text());
  }
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) return tl::unexpected(last_error_text());
  Handle null_error;
  HANDLE error_handle = GetStdHandle(STD_ERROR_HANDLE);
  // The parent's own standard error is made inheritable for the child. When it is missing or not
  // wanted, a NUL handle is opened in its place.
  if (inherit_stderr && error_handle != nullptr && error_handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(error_handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  } else {
    null_error.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_error.valid()) return tl::unexpected(last_error_text());
    error_handle = null_error.get();
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // Without this flag CreateProcessW ignores the three standard handles set below.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = write_pipe.get();
  startup.hStdError = error_handle;
  PROCESS_INFORMATION process{};
  // Inheritance is on, so the child receives every inheritable handle. CREATE_UNICODE_ENVIRONMENT
  // marks the block as UTF-16. On failure the Handle objects close the pipe and the NUL handles.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT, const_cast<char16_t*>(block.data()), nullptr,
                      &startup, &process)) {
    return tl::unexpected(last_error_text());
  }
  // Only the process handle is returned, so the thread handle is closed here.
  CloseHandle(process.hThread);
  // Our copy of the write end goes now, so that the reader sees end of stream when the child ends.
  write_pipe.reset();
  // The read end is released so its Handle does not close it. The NUL handles close on return, and
  // the child keeps its own copies.
  return Started{as_native(process.hProcess), as_native(read_pipe.release())};
}

// Takes ownership of the pipe, and the Handle closes it on every return path. Bytes after the
// first line feed in the same read are discarded.
tl::expected<std::string, std::string> read_first_line(NativePipe pipe) {
  Handle handle(as_handle(pipe));
  std::string line;
  char buffer[256];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle.get(), buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;  // the child's end closed: end of stream
      return tl::unexpected(host::os_error_text(error));
    }
    if (n == 0) break;
    const std::string_view chunk(buffer, n);
    const std::size_t newline = chunk.find('\n');
    if (newline != std::string_view::npos) {
      line.append(chunk.substr(0, newline + 1));
      break;
    }
    line.append(chunk);
  }
  return line;
}

void close_pipe(NativePipe pipe) noexcept {
  CloseHandle(as_handle(pipe));
}

// Exits with code 1. The handle is closed whether or not the termination succeeded.
void terminate(ProxyChild::NativeProcess process) noexcept {
  TerminateProcess(as_handle(process), 1);
  CloseHandle(as_handle(process));
}

// Closes only the handle; the child keeps running.
void release(ProxyChild::NativeProcess process) noexcept {
  CloseHandle(as_handle(process));
}

}  // namespace tarnel::proxy_process
