// The Windows child gets the documented environment: ";"-separated Path, batch-file shims.
#include "runner/child_environment.hpp"

namespace tarnel {

const PlatformConventions& native_conventions() {
  return kWindowsConventions;
}

}  // namespace tarnel
