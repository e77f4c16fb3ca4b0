// The Windows launcher: CreateProcessW with a UTF-16 environment block, the standard handles the
// request names and, as asked, an explicit list of the handles the child inherits and a job that
// ends the child with this process.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/handle_win.hpp"
#include "platform/host.hpp"
#include "platform/process.hpp"
#include "text/utf16.hpp"
#include "text/wide.hpp"

namespace tarnel {
namespace {

// The longest command line CreateProcessW takes, in characters, its terminating null included.
constexpr std::size_t kLongestCommandLine = 32767;

// The failure texts either name the call that failed with its code, or give the system's text.
LaunchError numbered(std::string_view call) {
  return {LaunchError::Stage::Prepare, 0,
          std::string(call) + " failed: " + std::to_string(GetLastError()), ""};
}
LaunchError described() {
  return {LaunchError::Stage::Prepare, 0, host::os_error_text(GetLastError()), ""};
}

// "name=value" NUL ... NUL NUL; without variables that is two NULs, not one.
std::u16string environment_block(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const auto& entry : entries) {
    block += to_utf16(entry);
    block.push_back(u'\0');
  }
  if (entries.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

// A process attribute list naming the handles a child inherits.
class HandleListAttribute {
 public:
  static tl::expected<HandleListAttribute, LaunchError> make(std::vector<HANDLE> handles) {
    HandleListAttribute attribute;
    attribute.handles_ = std::move(handles);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute.storage_.resize(size);
    auto* list = attribute.get();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return tl::unexpected(numbered("InitializeProcThreadAttributeList"));
    }
    attribute.initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   attribute.handles_.data(),
                                   attribute.handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return tl::unexpected(numbered("UpdateProcThreadAttribute"));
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

// The job every child that ends with this process runs in. Its only handle is never closed and
// never inherited: the system closes it when this process ends, however it ends, and that ends
// the children with it.
tl::expected<HANDLE, LaunchError> helper_job() {
  static const tl::expected<HANDLE, LaunchError> job = []() -> tl::expected<HANDLE, LaunchError> {
    const HANDLE created = CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return tl::unexpected(numbered("CreateJobObjectW"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
      const LaunchError error = numbered("SetInformationJobObject");
      CloseHandle(created);
      return tl::unexpected(error);
    }
    return created;
  }();
  return job;
}

const DWORD kStandardHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// The handles a launch hands to the child and closes afterwards (its own copies of the child's
// ends), and the one it keeps for the caller (the read end of a standard output pipe).
struct ChildHandles {
  HANDLE standard[3] = {};
  Handle owned[3];
  Handle output_read;
};

// The null device, inheritable; the caller owns the handle.
tl::expected<HANDLE, LaunchError> null_device(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE device = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return tl::unexpected(described());
  return device;
}

// This process's own standard handle, as a child that inherits all inheritable handles gets it:
// made inheritable itself; a missing one is an error.
tl::expected<HANDLE, LaunchError> own_made_inheritable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return tl::unexpected(numbered("GetStdHandle"));
  }
  if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return tl::unexpected(numbered("SetHandleInformation"));
  }
  return handle;
}

// This process's own standard handle, as a child that inherits only its listed handles gets it:
// a copy, so that our own handle's inheritance stays as it was; the null device when there is
// none. The caller owns the handle.
tl::expected<HANDLE, LaunchError> own_copy(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) {
    return null_device(which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE);
  }
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return tl::unexpected(described());
  }
  return copy;
}

tl::expected<void, LaunchError> prepare_handles(const LaunchRequest& request,
                                                ChildHandles& handles) {
  const StandardStream streams[] = {request.input, request.output, request.error};
  for (int i = 0; i < 3; ++i) {
    const DWORD which = kStandardHandles[i];
    switch (streams[i]) {
      case StandardStream::Inherit:
        if (request.inheritance == HandleInheritance::AllInheritable) {
          auto own = own_made_inheritable(which);
          if (!own) return tl::unexpected(std::move(own.error()));
          handles.standard[i] = *own;
        } else {
          auto copy = own_copy(which);
          if (!copy) return tl::unexpected(std::move(copy.error()));
          handles.owned[i].reset(*copy);
        }
        break;
      case StandardStream::Null: {
        auto device = null_device(which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE);
        if (!device) return tl::unexpected(std::move(device.error()));
        handles.owned[i].reset(*device);
        break;
      }
      case StandardStream::Pipe: {
        // Created non-inheritable; only the child's end is made inheritable.
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return tl::unexpected(described());
        handles.output_read.reset(read_end);
        handles.owned[i].reset(write_end);
        if (!SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
          return tl::unexpected(described());
        }
        break;
      }
    }
    if (handles.owned[i].valid()) handles.standard[i] = handles.owned[i].get();
  }
  for (const NativeHandle handle : request.inherited) {
    if (!SetHandleInformation(as_handle(handle), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return tl::unexpected(described());
    }
  }
  return {};
}

}  // namespace

tl::expected<Launched, LaunchError> launch(const LaunchRequest& request) {
  // CreateProcessW may write into the command line buffer, so it is a writable copy.
  std::wstring command_buffer = to_wide(request.command_line);
  const std::u16string block = environment_block(request.environment);
  const std::wstring application = to_wide(request.program);
  const std::wstring cwd = to_wide(request.working_directory.value_or(""));

  ChildHandles handles;
  if (auto prepared = prepare_handles(request, handles); !prepared) {
    return tl::unexpected(std::move(prepared.error()));
  }

  // Listed: every handle of ours is created non-inheritable and the child's own copies are made
  // inheritable and then named in its handle list, so that it inherits exactly these and nothing
  // else of ours (the caller's inheritable standard handles above all: an editor waits for those
  // to close).
  std::optional<HandleListAttribute> attributes;
  if (request.inheritance == HandleInheritance::Listed) {
    std::vector<HANDLE> listed;
    std::vector<HANDLE> candidates(std::begin(handles.standard), std::end(handles.standard));
    for (const NativeHandle handle : request.inherited) candidates.push_back(as_handle(handle));
    for (const HANDLE handle : candidates) {
      if (handle != nullptr && std::find(listed.begin(), listed.end(), handle) == listed.end()) {
        listed.push_back(handle);
      }
    }
    auto made = HandleListAttribute::make(std::move(listed));
    if (!made) return tl::unexpected(std::move(made.error()));
    attributes.emplace(std::move(*made));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = attributes ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.standard[0];
  startup.StartupInfo.hStdOutput = handles.standard[1];
  startup.StartupInfo.hStdError = handles.standard[2];
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (attributes) {
    startup.lpAttributeList = attributes->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // Suspended until it is in the job: it must not run, or start anything, outside it.
  if (request.end_with_parent) flags |= CREATE_SUSPENDED;
  PROCESS_INFORMATION process{};

  // Without an application name the system takes the program from the command line and searches
  // this process's own PATH, not the child's block.
  if (!CreateProcessW(
          request.program.empty() ? nullptr : application.c_str(), command_buffer.data(), nullptr,
          nullptr, TRUE, flags, const_cast<char16_t*>(block.data()),
          request.working_directory ? cwd.c_str() : nullptr, &startup.StartupInfo, &process)) {
    const DWORD code = GetLastError();
    const std::string text =
        host::system_message(code).value_or("Win32 error " + std::to_string(code));
    const std::string message = "CreateProcessW failed: " + std::to_string(code);
    return tl::unexpected(LaunchError{
        LaunchError::Stage::Start, code, message,
        message + " (" + text + ") | cwd=" + request.working_directory.value_or("") +
            " | cmd=" + request.command_line + " | env_u16_len=" + std::to_string(block.size()) +
            " | si_flags=" + std::to_string(startup.StartupInfo.dwFlags)});
  }
  Handle thread(process.hThread);
  Process child(as_native(process.hProcess));
  if (request.end_with_parent) {
    auto job = helper_job();
    if (!job) {
      child.terminate();
      return tl::unexpected(std::move(job.error()));
    }
    if (!AssignProcessToJobObject(*job, process.hProcess)) {
      const LaunchError error = numbered("AssignProcessToJobObject");
      child.terminate();
      return tl::unexpected(error);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const LaunchError error = numbered("ResumeThread");
      child.terminate();
      return tl::unexpected(error);
    }
  }
  // Our copies of the child's ends go with `handles`: a reader sees end of stream when the child
  // ends, and commands started later cannot inherit them.
  Launched launched{std::move(child), std::nullopt};
  if (handles.output_read.valid()) launched.output = as_native(handles.output_read.release());
  return launched;
}

bool command_fits(const LaunchRequest& request) {
  return to_wide(request.command_line).size() < kLongestCommandLine;
}

tl::expected<std::string, std::string> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return tl::unexpected(host::os_error_text(GetLastError()));
    if (length < buffer.size()) {
      auto path = from_utf16(as_utf16({buffer.data(), length}));
      if (!path) return tl::unexpected(std::string("executable path is not valid Unicode"));
      return *path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

tl::expected<std::uint32_t, std::string> Process::wait() {
  if (process_ == 0) return tl::unexpected(std::string("no process to wait for"));
  const Handle process(as_handle(std::exchange(process_, 0)));
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return tl::unexpected("WaitForSingleObject failed: " + std::to_string(GetLastError()));
  }
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(process.get(), &exit_code)) {
    return tl::unexpected("GetExitCodeProcess failed: " + std::to_string(GetLastError()));
  }
  return static_cast<std::uint32_t>(exit_code);
}

void Process::terminate() noexcept {
  if (process_ == 0) return;
  const HANDLE process = as_handle(std::exchange(process_, 0));
  TerminateProcess(process, 1);
  CloseHandle(process);
}

void Process::release() noexcept {
  if (process_ != 0) CloseHandle(as_handle(std::exchange(process_, 0)));
}

}  // namespace tarnel
