/*
 * Rebuilds the arguments from the UTF-16 command line with CommandLineToArgvW and converts each
 * one to UTF-8.
 */
#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <shellapi.h>

#include "platform/arguments.hpp"
#include "text/wide.hpp"

namespace tarnel {

std::vector<std::string> process_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the command line cannot be parsed, the ANSI argv is used instead.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  // The array is freed with LocalFree once every string has been copied out.
  LocalFree(wide);
  return args;
}

}  // namespace tarnel
