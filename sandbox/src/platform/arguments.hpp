#pragma once
#include <string>
#include <vector>

namespace tarnel {

// The process's arguments as UTF-8, program path first. On Windows they are taken from the
// UTF-16 command line, since argv there is in the ANSI code page.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace tarnel
