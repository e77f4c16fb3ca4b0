#include "platform/stdio_mode.hpp"

namespace tarnel {

void set_binary_stdio() {}  // POSIX streams never translate line ends

}  // namespace tarnel
