#include "platform/descriptor_limit.hpp"

namespace tarnel {

// Sockets are kernel handles, bounded only by memory: nothing to raise.
void raise_descriptor_limit() noexcept {}

}  // namespace tarnel
