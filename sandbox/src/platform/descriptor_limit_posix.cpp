/*
 * Raises the soft open-file limit to the hard limit, and leaves it alone when getrlimit fails or
 * the soft limit is already there.
 */
#include <sys/resource.h>

#include "platform/descriptor_limit.hpp"

namespace tarnel {

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tarnel
