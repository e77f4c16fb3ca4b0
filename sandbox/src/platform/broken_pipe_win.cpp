#include "platform/broken_pipe.hpp"

namespace tarnel {

// Windows has no such signal: a write to a closed pipe fails with ERROR_NO_DATA.
void ignore_broken_pipe() noexcept {}
void block_broken_pipe_in_this_thread() noexcept {}

}  // namespace tarnel
