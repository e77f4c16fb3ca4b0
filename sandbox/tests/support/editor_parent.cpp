// Windows test program: plays the editor that starts tarnelsandbox, and the command that ends it.
//
//   editor_parent run PROGRAM ARGS...
//     Starts PROGRAM the way Node (libuv) starts a child: standard input, output and error are
//     pipes whose child ends are inheritable, and the child inherits every inheritable handle.
//     Passes the child's standard output on to its own, and once the child has ended, waits at
//     most a second for both output pipes to reach end of file. Last line:
//       editor: exit=<child's exit code> eof=<yes|no>
//   editor_parent end-parent
//     Run as the sandboxed command: writes "command: proxy=<HTTP_PROXY> siblings=<ids>" (the
//     other processes its parent started), then terminates its parent, as an editor cancelling a
//     run does, and exits 0.
//   editor_parent reap ID...
//     Waits at most a second for each process to end; writes "<id> gone" or "<id> alive" and
//     terminates those alive.
//   editor_parent console PROGRAM ARGS...
//     Runs PROGRAM with a new console as its standard error and writes the console's text, as
//     UTF-8, one line per non-blank row.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::wstring quoted(const std::wstring& argument) {
  // Enough for the paths and options the tests pass: no quotes or trailing backslashes inside.
  return argument.find_first_of(L" \t") == std::wstring::npos ? argument : L"\"" + argument + L"\"";
}

std::wstring command_line(int argc, wchar_t** argv, int first) {
  std::wstring line;
  for (int i = first; i < argc; ++i) line += (line.empty() ? L"" : L" ") + quoted(argv[i]);
  return line;
}

std::string utf8(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length,
                      nullptr, nullptr);
  return bytes;
}

void write_out(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

int run(int argc, wchar_t** argv) {
  // Only the pipes made here are the editor's; whatever started this program keeps its own.
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inheritable, 0) ||
      !CreatePipe(&out_read, &out_write, &inheritable, 0) ||
      !CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    return 100;
  }
  for (HANDLE own : {in_write, out_read, err_read})
    SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  std::wstring line = command_line(argc, argv, 2);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 101;
  }
  CloseHandle(process.hThread);
  for (HANDLE child_end : {in_read, out_write, err_write}) CloseHandle(child_end);

  // Each reader signals its event at end of file.
  std::mutex lock;
  std::string output;
  HANDLE ended[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                     CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread([&, done = ended[0]] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(out_read, buffer, sizeof buffer, &n, nullptr)) {
      const std::lock_guard guard(lock);
      output.append(buffer, n);
    }
    SetEvent(done);
  }).detach();
  std::thread([err_read, done = ended[1]] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(err_read, buffer, sizeof buffer, &n, nullptr)) {
    }
    SetEvent(done);
  }).detach();
  WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  const bool eof = WaitForMultipleObjects(2, ended, TRUE, 1000) == WAIT_OBJECT_0;
  const std::lock_guard guard(lock);
  write_out(output + "editor: exit=" + std::to_string(code) + " eof=" + (eof ? "yes" : "no") +
            "\n");
  // Readers still blocked on a pipe that something else holds open end with the process.
  ExitProcess(0);
}

// The parent id and the ids of the other children of that parent.
std::vector<DWORD> parent_and_siblings() {
  std::vector<DWORD> ids{0};
  const DWORD self = GetCurrentProcessId();
  std::vector<PROCESSENTRY32W> entries;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    entries.push_back(entry);
    if (entry.th32ProcessID == self) ids[0] = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  for (const auto& e : entries) {
    if (e.th32ParentProcessID == ids[0] && e.th32ProcessID != self) ids.push_back(e.th32ProcessID);
  }
  return ids;
}

int end_parent() {
  const std::vector<DWORD> ids = parent_and_siblings();
  const char* proxy = std::getenv("HTTP_PROXY");
  std::string line = std::string("command: proxy=") + (proxy ? proxy : "") + " siblings=";
  for (std::size_t i = 1; i < ids.size(); ++i) line += (i > 1 ? "," : "") + std::to_string(ids[i]);
  write_out(line + "\n");
  HANDLE parent = OpenProcess(PROCESS_TERMINATE, FALSE, ids[0]);
  if (parent == nullptr || !TerminateProcess(parent, 9)) return 1;
  return 0;
}

int reap(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    const DWORD id = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 10));
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    const bool alive = process != nullptr && WaitForSingleObject(process, 1000) == WAIT_TIMEOUT;
    if (alive) TerminateProcess(process, 1);
    if (process != nullptr) CloseHandle(process);
    write_out(std::to_string(id) + (alive ? " alive\n" : " gone\n"));
  }
  return 0;
}

int console(int argc, wchar_t** argv) {
  FreeConsole();
  if (!AllocConsole()) return 102;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, nullptr);
  HANDLE null_device =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inheritable, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE || null_device == INVALID_HANDLE_VALUE) return 103;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device;
  startup.hStdOutput = null_device;
  startup.hStdError = screen;
  PROCESS_INFORMATION process{};
  std::wstring line = command_line(argc, argv, 2);
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 104;
  }
  WaitForSingleObject(process.hProcess, 60000);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) return 105;
  std::string text;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::wstring cells(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(cells.size()), {0, row},
                                &read);
    cells.resize(read);
    cells.erase(cells.find_last_not_of(L' ') + 1);
    if (!cells.empty()) text += utf8(cells) + "\n";
  }
  write_out(text);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"run" && argc > 2) return run(argc, argv);
  if (mode == L"end-parent") return end_parent();
  if (mode == L"reap") return reap(argc, argv);
  if (mode == L"console" && argc > 2) return console(argc, argv);
  std::fputs("usage: editor_parent run|end-parent|reap|console ...\n", stderr);
  return 2;
}
