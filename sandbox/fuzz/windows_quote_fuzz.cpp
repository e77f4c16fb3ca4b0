// Command lines built from any arguments split back into the same arguments under the C runtime's
// rules, and arguments that need no quotes pass untouched.
//
// Input: arguments separated by NUL bytes (a command line cannot hold NUL).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runner/runner.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// How the Microsoft C runtime (2008 and later) and CommandLineToArgvW split the arguments after
// the program name: spaces and tabs separate outside quotes; 2n backslashes before a quote give n
// backslashes and the quote opens or closes quoting, 2n+1 give n and a literal quote; other
// backslashes are literal; inside quotes, "" gives a literal quote and quoting goes on.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> arguments;
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) return arguments;
    std::string argument;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == '\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument.push_back('"');
        } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
          argument.push_back('"');
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
      } else {
        argument.append(backslashes, '\\');
        if (at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t'))) {
          argument.push_back(line[at++]);
        }
      }
    }
    arguments.push_back(std::move(argument));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\0', start);
    arguments.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  for (const std::string& argument : arguments) {
    const std::string quoted = tarnel::quote_windows_arg(argument);
    const bool plain =
        !argument.empty() && std::all_of(argument.begin(), argument.end(),
                                         [](char c) { return c > ' ' && c < 0x7f && c != '"'; });
    if (plain) require(quoted == argument);
    require(split_command_line(quoted) == std::vector<std::string>{argument});
  }
  require(split_command_line(tarnel::build_command_line(arguments)) == arguments);
  return 0;
}
