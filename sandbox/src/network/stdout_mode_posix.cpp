#include "network/stdout_mode.hpp"

namespace tarnel {

void set_binary_stdout() {}  // POSIX streams never translate line ends

}  // namespace tarnel
