// The POSIX stand-in's child is run from a POSIX shell: ":"-separated PATH, executable shims.
#include "runner/child_environment.hpp"

namespace tarnel {

const PlatformConventions& native_conventions() {
  return kPosixConventions;
}

}  // namespace tarnel
