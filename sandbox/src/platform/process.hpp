#pragma once
// Starting a child process, waiting for it and ending it: the one launcher of each platform
// (process_win.cpp: CreateProcessW; process_posix.cpp: the POSIX stand-in).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/pipe.hpp"

namespace tarnel {

enum class StandardStream {
  Inherit,  // this process's own
  Null,     // the null device
  Pipe,     // a new pipe whose read end the launch returns (standard output only)
};

// Which of this process's handles a child inherits besides its standard streams. POSIX always
// passes on every descriptor that is not close-on-exec (those this program makes all are).
enum class HandleInheritance {
  // Windows: every inheritable handle of this process; an inherited standard stream is this
  // process's own handle made inheritable, and a missing one fails the launch.
  AllInheritable,
  // Windows: exactly the standard streams and `inherited`; an inherited standard stream is an
  // inheritable copy of this process's own handle, or the null device when there is none.
  Listed,
};

struct LaunchRequest {
  // The program's path. Empty: the program is the first argument (the command line's first word
  // on Windows), searched in this process's own PATH, not the child's.
  std::string program;
  std::vector<std::string> arguments;    // the argument vector, first argument included (POSIX)
  std::string command_line;              // the whole command line (Windows; debug notes elsewhere)
  std::vector<std::string> environment;  // "name=value" entries, the child's whole environment,
                                         // in the order the child gets them
  std::optional<std::string> working_directory;  // nullopt: this process's own
  StandardStream input = StandardStream::Inherit;
  StandardStream output = StandardStream::Inherit;
  StandardStream error = StandardStream::Inherit;
  HandleInheritance inheritance = HandleInheritance::AllInheritable;
  // Pipe ends of this process (make_pipe) that the child inherits under the same number.
  std::vector<NativeHandle> inherited;
  // The child ends when this process ends, however it ends. Windows: it is started suspended
  // and runs only once it is in a kill-on-close job. POSIX: it asks for SIGKILL at its parent's
  // death before exec, which needs a program path.
  bool end_with_parent = false;
};

struct LaunchError {
  enum class Stage {
    Prepare,  // before the program was started: pipes, handles, job
    Start,    // the system could not start the program (CreateProcessW, exec)
  };
  Stage stage;
  std::uint32_t code = 0;  // Start only: the system's error code (GetLastError, errno)
  std::string message;
  // Start only: the message with the system's text and the launch's facts (directory, command
  // line, environment size), for a debug note.
  std::string detail;
};

// A started child. Move-only; destruction releases the reference but leaves the child running.
class Process {
 public:
  Process() = default;
  explicit Process(NativeHandle process) noexcept : process_(process) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  bool running() const { return process_ != 0; }

  // Waits without a time limit and returns the exit code as the system reports it; POSIX: a
  // child ended by a signal reports 128 + the signal number, as POSIX shells do. Afterwards the
  // object holds no process. Errors are finished texts.
  tl::expected<std::uint32_t, std::string> wait();

  // Forced termination (Windows: exit code 1; POSIX: SIGKILL, then reaped); the child is not
  // asked to stop. Errors are ignored. Afterwards the object holds no process.
  void terminate() noexcept;

 private:
  void release() noexcept;
  NativeHandle process_ = 0;  // a process HANDLE on Windows, a pid elsewhere; 0 means none
};

struct Launched {
  Process process;
  std::optional<NativeHandle> output;  // the read end, when the output is StandardStream::Pipe
};

tl::expected<Launched, LaunchError> launch(const LaunchRequest& request);

// Whether the request's command fits the system's limits: Windows, the command line holds at
// most 32 767 UTF-16 units with its terminating null; POSIX, one argument at most 128 KiB with
// its terminating null.
bool command_fits(const LaunchRequest& request);

// The running executable's own path; errors are finished texts.
tl::expected<std::string, std::string> current_executable_path();

}  // namespace tarnel
