/*
 * On POSIX, the arguments are taken from argv just as they are.
 */
#include "platform/arguments.hpp"

namespace tarnel {

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace tarnel
