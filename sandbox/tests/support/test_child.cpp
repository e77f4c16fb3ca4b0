// A stand-in for the proxy child, started by the supervision tests exactly as the real one is:
//   tarnel_test_child --run-proxy --policy-json <text>
// TARNEL_TEST_CHILD_MODE (inherited from the test) chooses the part it plays:
//   say (default)  writes <text> to standard output as it stands, then stays alive
//   say-exit       writes <text>, then exits
//   session        writes "ERR " + TARNEL_SANDBOX_SESSION_ID, then stays alive
//   expect         writes "OK 7 8" when <text> equals TARNEL_TEST_CHILD_EXPECT, else "ERR mismatch"
//   expect-file    the same with the contents of the file TARNEL_TEST_CHILD_EXPECT names
//   stderr         writes <text> to standard error, then "OK 7 8" to standard output
//   silent         writes nothing and stays alive
//   invalid-utf8   writes a readiness line with a byte that is not UTF-8
//   zero-write     writes zero bytes, then <text>, then stays alive
//   stubborn       ignores every polite request to stop (POSIX: SIGTERM, SIGINT, SIGHUP;
//                  Windows: console control events) before its pid is written, then stays alive
// The policy may also come as "--policy-handle <handle>", read whole before anything else.
// With TARNEL_TEST_CHILD_PIDFILE set it first writes its process id into that file.
// "Stays alive" is bounded to a minute: a terminated supervisor never leaves it behind for long.
//
// The runner tests start it as
//   tarnel_test_child --print-environment <file>
// to list its environment in the order the system hands it over (on Windows the UTF-16 block as
// GetEnvironmentStringsW returns it, which `cmd /c set` would sort and print in the OEM code page).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "platform/pipe.hpp"
#include "platform/process_id.hpp"
#include "text/utf16.hpp"

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string environment_listing() {
  std::string listing;
#ifdef _WIN32
  LPWCH block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::u16string_view units(reinterpret_cast<const char16_t*>(entry), std::wcslen(entry));
    listing += tarnel::from_utf16_lossy(units) + "\n";
  }
  FreeEnvironmentStringsW(block);
#else
  for (char** entry = environ; *entry != nullptr; ++entry) listing += std::string(*entry) + "\n";
#endif
  return listing;
}

int stay_alive() {
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Bytes as written, no CR added: the supervisor sees what a Windows proxy child would send.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc == 3 && std::string(argv[1]) == "--print-environment") {
    std::ofstream(argv[2], std::ios::binary) << environment_listing();
    return 0;
  }
  const bool by_handle = argc == 4 && std::string(argv[2]) == "--policy-handle";
  if (argc != 4 || std::string(argv[1]) != "--run-proxy" ||
      (std::string(argv[2]) != "--policy-json" && !by_handle)) {
    write(stdout, "ERR bad_arguments\n");
    return 2;
  }
  std::string text = argv[3];
  if (by_handle) {
    auto handed = tarnel::read_inherited_pipe(text);
    if (!handed) {
      write(stdout, "ERR bad_handle\n");
      return 2;
    }
    text = *handed;
  }
  const std::string mode = variable("TARNEL_TEST_CHILD_MODE");
  if (mode == "stubborn") {
#ifdef _WIN32
    SetConsoleCtrlHandler(nullptr, TRUE);
#else
    for (const int polite : {SIGTERM, SIGINT, SIGHUP}) ::signal(polite, SIG_IGN);
#endif
  }
  if (const std::string pidfile = variable("TARNEL_TEST_CHILD_PIDFILE"); !pidfile.empty()) {
    std::ofstream(pidfile) << tarnel::current_process_id();
  }
  if (mode == "say-exit") {
    write(stdout, text);
    return 0;
  }
  if (mode == "zero-write") {
#ifdef _WIN32
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "", 0, &written, nullptr);
#else
    (void)!::write(1, "", 0);
#endif
  }
  if (mode == "session") {
    write(stdout, "ERR " + variable("TARNEL_SANDBOX_SESSION_ID") + "\n");
  } else if (mode == "expect") {
    write(stdout, text == variable("TARNEL_TEST_CHILD_EXPECT") ? "OK 7 8\n" : "ERR mismatch\n");
  } else if (mode == "expect-file") {
    std::ifstream file(variable("TARNEL_TEST_CHILD_EXPECT"), std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(file), {}};
    write(stdout, text == expected ? "OK 7 8\n" : "ERR mismatch\n");
  } else if (mode == "stderr") {
    write(stderr, text);
    write(stdout, "OK 7 8\n");
  } else if (mode == "invalid-utf8") {
    write(stdout, "OK 1 2\xFF\n");
  } else if (mode != "silent" && mode != "stubborn") {
    write(stdout, text);
  }
  return stay_alive();
}
