#pragma once
// Small helpers for tests that touch the process environment, standard error and files. The few
// platform differences live here, not in the tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

#include "platform/host.hpp"
#include "text/utf16.hpp"

namespace tarnel::testing {

inline constexpr bool kWindows =
#ifdef _WIN32
    true;
#else
    false;
#endif

// Sets (or, with nullopt, removes) a variable of this process as the system sees it.
inline void set_variable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::u16string wide_name = to_utf16(name);
  const std::u16string wide_value = value ? to_utf16(*value) : std::u16string();
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wide_name.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(wide_value.c_str()) : nullptr);
#else
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
#endif
}

// Sets a variable for the lifetime of the object, then restores the previous state.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), previous_(host::process_variable(name_)) {
    set_variable(name_, value);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { set_variable(name_, previous_); }

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("tarnel-test-" + std::to_string(host_pid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }

 private:
  static long host_pid() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
  }
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sends this process's standard error into a file while the object lives.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const std::filesystem::path& file) : file_(file) {
#ifdef _WIN32
    previous_ = GetStdHandle(STD_ERROR_HANDLE);
    capture_ = CreateFileW(file.wstring().c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, capture_);
#else
    std::fflush(stderr);
    previous_ = dup(STDERR_FILENO);
    std::FILE* capture = std::fopen(file.c_str(), "wb");
    dup2(fileno(capture), STDERR_FILENO);
    std::fclose(capture);
#endif
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;
  ~CapturedStandardError() {
    restore();
  }

  // Waits until `expected` has been written (by another thread, say), at most `limit`; false
  // when it was not.
  bool wait_for(const std::string& expected, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_file(file_).find(expected) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Ends the capture and returns what was written.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
#ifdef _WIN32
    if (capture_ == nullptr) return;
    SetStdHandle(STD_ERROR_HANDLE, previous_);
    CloseHandle(capture_);
    capture_ = nullptr;
#else
    if (previous_ < 0) return;
    dup2(previous_, STDERR_FILENO);
    close(previous_);
    previous_ = -1;
#endif
  }

  std::filesystem::path file_;
#ifdef _WIN32
  HANDLE previous_ = nullptr;
  HANDLE capture_ = nullptr;
#else
  int previous_ = -1;
#endif
};

// Windows: this process has no standard input handle while the object lives (as when started
// detached). Elsewhere it does nothing.
class WithoutStandardInput {
 public:
#ifdef _WIN32
  WithoutStandardInput() : previous_(GetStdHandle(STD_INPUT_HANDLE)) {
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
  }
  ~WithoutStandardInput() {
    SetStdHandle(STD_INPUT_HANDLE, previous_);
  }

 private:
  HANDLE previous_;
#else
  // User-provided, so that an otherwise unused guard draws no warning.
  WithoutStandardInput() {}
  ~WithoutStandardInput() {}
#endif
 public:
  WithoutStandardInput(const WithoutStandardInput&) = delete;
  WithoutStandardInput& operator=(const WithoutStandardInput&) = delete;
};

// True while the process exists (and, on POSIX, has not been reaped).
inline bool process_exists(std::uint32_t pid) {
#ifdef _WIN32
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// Ends the process by force, for a test whose own way of ending it failed.
inline void kill_process(std::uint32_t pid) {
#ifdef _WIN32
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
#else
  kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Polls `condition` until it holds or `limit` passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The process id the test child writes to `pidfile` once it runs (TARNEL_TEST_CHILD_PIDFILE),
// waited for; 0 when none came in time.
inline std::uint32_t written_pid(const std::filesystem::path& pidfile) {
  std::uint32_t pid = 0;
  EXPECT_TRUE(eventually([&] {
    const std::string text = read_file(pidfile);
    return !text.empty() && (pid = static_cast<std::uint32_t>(std::stoul(text))) != 0;
  }));
  return pid;
}

// True when `text` is `prefix` followed by a positive decimal number and nothing else.
inline bool is_prefix_and_code(const std::string& text, const std::string& prefix) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = text.substr(prefix.size());
  return digits.front() != '0' && digits.find_first_not_of("0123456789") == std::string::npos;
}

// True for "<message> (os error <code>)", the form of the system's file errors.
inline bool is_os_error_text(const std::string& text) {
  const std::size_t at = text.rfind(" (os error ");
  return at != std::string::npos && at > 0 && text.back() == ')' &&
         is_prefix_and_code(text.substr(at, text.size() - at - 1), " (os error ");
}

// The stand-in proxy child built beside the tests, as a path this platform can start.
inline std::string test_child_path() {
  std::string path = TARNEL_TEST_CHILD;
#ifdef _WIN32
  // Built on Linux: the Unix path is reached through Wine's Z: drive.
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  path = "Z:" + path;
#endif
  return path;
}

}  // namespace tarnel::testing
