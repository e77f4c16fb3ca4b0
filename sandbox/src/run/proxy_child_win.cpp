// Proxy child processes on Windows: CreateProcessW with a pipe on standard output, an explicit
// list of the handles the child inherits, and a job that ends the child with this process.
#include <windows.h>

#include <charconv>
#include <utility>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/host.hpp"
#include "run/proxy_child_platform.hpp"
#include "runner/child_environment.hpp"
#include "runner/runner.hpp"
#include "text/wide.hpp"

namespace tarnel::proxy_process {
namespace {

std::string last_error_text() {
  return host::os_error_text(GetLastError());
}

HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
std::intptr_t as_native(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

// The longest command line CreateProcessW takes, in characters, its terminating null included.
constexpr std::size_t kLongestCommandLine = 32767;

// A process attribute list naming the handles a child inherits.
class HandleListAttribute {
 public:
  static tl::expected<HandleListAttribute, std::string> make(std::vector<HANDLE> handles) {
    HandleListAttribute attribute;
    attribute.handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute.storage_.resize(size);
    auto* list = attribute.get();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return tl::unexpected("InitializeProcThreadAttributeList failed: " +
                            std::to_string(GetLastError()));
    }
    attribute.initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   attribute.handles_.data(),
                                   attribute.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return tl::unexpected("UpdateProcThreadAttribute failed: " + std::to_string(GetLastError()));
    }
    return attribute;
  }
  HandleListAttribute(HandleListAttribute&& other) noexcept
      : storage_(std::move(other.storage_)),
        handles_(std::move(other.handles_)),
        initialized_(std::exchange(other.initialized_, false)) {}
  HandleListAttribute& operator=(HandleListAttribute&&) = delete;
  ~HandleListAttribute() {
    if (initialized_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  HandleListAttribute() = default;
  // The list points into both; moving a vector keeps its buffer where it is.
  std::vector<unsigned char> storage_;
  std::vector<HANDLE> handles_;
  bool initialized_ = false;
};

// The job every proxy child of this process runs in. Its only handle is never closed and never
// inherited: the system closes it when this process ends, however it ends, and that ends the
// children with it.
tl::expected<HANDLE, std::string> helper_job() {
  static const tl::expected<HANDLE, std::string> job = []() -> tl::expected<HANDLE, std::string> {
    const HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) {
      return tl::unexpected("CreateJobObjectW failed: " + std::to_string(GetLastError()));
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
      const std::string error = "SetInformationJobObject failed: " + std::to_string(GetLastError());
      CloseHandle(created);
      return tl::unexpected(error);
    }
    return created;
  }();
  return job;
}

// One read from a pipe; 0 only at end of stream. A successful read of no bytes is a writer's
// zero-length write, not the end: that is ERROR_BROKEN_PIPE.
tl::expected<std::size_t, std::string> read_some(HANDLE pipe, char* buffer, DWORD size) {
  for (;;) {
    DWORD n = 0;
    if (ReadFile(pipe, buffer, size, &n, nullptr)) {
      if (n != 0) return static_cast<std::size_t>(n);
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return tl::unexpected(host::os_error_text(error));
  }
}

}  // namespace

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
  ChildEnvironment environment = host::environment_snapshot();
  environment.insert_or_assign("TARNEL_SANDBOX_SESSION_ID", session_id);
  const std::u16string block = build_environment_block(environment);
  const std::wstring application = to_wide(program);

  // Every handle is created non-inheritable; the child's own copies are made inheritable and then
  // named in its handle list, so that it inherits exactly these and nothing else of ours (the
  // caller's inheritable standard handles above all: an editor waits for those to close).
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return tl::unexpected(last_error_text());
  Handle read_pipe(read_end);
  Handle write_pipe(write_end);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return tl::unexpected(last_error_text());
  }
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) return tl::unexpected(last_error_text());
  Handle child_error;
  const HANDLE own_error = GetStdHandle(STD_ERROR_HANDLE);
  if (inherit_stderr && own_error != nullptr && own_error != INVALID_HANDLE_VALUE) {
    // A copy, so that our own handle's inheritance stays as it was.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), own_error, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return tl::unexpected(last_error_text());
    }
    child_error.reset(copy);
  } else {
    child_error.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!child_error.valid()) return tl::unexpected(last_error_text());
  }

  // Quoted by the C runtime's rules, so that the child's argv holds the JSON text unchanged. A
  // command line holds at most 32 767 characters with its terminating null; a longer policy goes
  // through a pipe whose handle the command line names.
  std::wstring command_line =
      to_wide(build_command_line({program, "--run-proxy", "--policy-json", policy_json}));
  Handle policy_read;
  Handle policy_write;
  if (command_line.size() >= kLongestCommandLine) {
    HANDLE policy_read_end = nullptr;
    HANDLE policy_write_end = nullptr;
    if (!CreatePipe(&policy_read_end, &policy_write_end, nullptr, 0)) {
      return tl::unexpected(last_error_text());
    }
    policy_read.reset(policy_read_end);
    policy_write.reset(policy_write_end);
    if (!SetHandleInformation(policy_read_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return tl::unexpected(last_error_text());
    }
    command_line = to_wide(
        build_command_line({program, "--run-proxy", "--policy-handle",
                            std::to_string(reinterpret_cast<std::uintptr_t>(policy_read_end))}));
  }

  std::vector<HANDLE> inherited;
  for (const HANDLE handle :
       {null_input.get(), write_pipe.get(), child_error.get(), policy_read.get()}) {
    if (handle != nullptr &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end()) {
      inherited.push_back(handle);
    }
  }
  auto attributes = HandleListAttribute::make(inherited);
  if (!attributes) return tl::unexpected(std::move(attributes.error()));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = write_pipe.get();
  startup.StartupInfo.hStdError = child_error.get();
  startup.lpAttributeList = attributes->get();
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job: it must not run, or start anything, outside it.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                      const_cast<char16_t*>(block.data()), nullptr, &startup.StartupInfo,
                      &process)) {
    return tl::unexpected(last_error_text());
  }
  Handle thread(process.hThread);
  Handle child(process.hProcess);
  auto job = helper_job();
  if (!job) {
    TerminateProcess(child.get(), 1);
    return tl::unexpected(std::move(job.error()));
  }
  if (!AssignProcessToJobObject(*job, child.get())) {
    const std::string error = "AssignProcessToJobObject failed: " + std::to_string(GetLastError());
    TerminateProcess(child.get(), 1);
    return tl::unexpected(error);
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const std::string error = "ResumeThread failed: " + std::to_string(GetLastError());
    TerminateProcess(child.get(), 1);
    return tl::unexpected(error);
  }
  // Our copies of the child's ends go now: the reader sees end of stream when the child ends, and
  // commands started later cannot inherit them.
  write_pipe.reset();
  policy_read.reset();
  Started started{as_native(child.release()), as_native(read_pipe.release())};
  if (policy_write.valid()) started.policy_write = as_native(policy_write.release());
  return started;
}

tl::expected<void, std::string> hand_over_policy(NativePipe pipe, std::string_view policy_json) {
  const Handle handle(as_handle(pipe));
  while (!policy_json.empty()) {
    DWORD written = 0;
    const DWORD chunk =
        policy_json.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(policy_json.size());
    if (!WriteFile(handle.get(), policy_json.data(), chunk, &written, nullptr)) {
      return tl::unexpected(last_error_text());
    }
    policy_json.remove_prefix(written);
  }
  return {};
}

tl::expected<std::string, std::string> read_handed_policy(std::string_view handle_text) {
  std::uintptr_t value = 0;
  const auto [end, parse_error] =
      std::from_chars(handle_text.data(), handle_text.data() + handle_text.size(), value);
  if (parse_error != std::errc{} || end != handle_text.data() + handle_text.size() || value == 0) {
    return tl::unexpected("not a handle: " + std::string(handle_text));
  }
  const Handle handle(reinterpret_cast<HANDLE>(value));
  std::string text;
  char buffer[65536];
  for (;;) {
    auto n = read_some(handle.get(), buffer, sizeof buffer);
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

tl::expected<std::size_t, std::string> read_chunk(NativePipe pipe, char* buffer, std::size_t size) {
  constexpr std::size_t kLargest = 1 << 20;
  return read_some(as_handle(pipe), buffer, static_cast<DWORD>(size > kLargest ? kLargest : size));
}

void close_pipe(NativePipe pipe) noexcept {
  CloseHandle(as_handle(pipe));
}

void terminate(ProxyChild::NativeProcess process) noexcept {
  TerminateProcess(as_handle(process), 1);
  CloseHandle(as_handle(process));
}

void release(ProxyChild::NativeProcess process) noexcept {
  CloseHandle(as_handle(process));
}

}  // namespace tarnel::proxy_process
