/*
 * Gives this process's id as the Windows system reports it.
 */
#include <windows.h>

#include "platform/process_id.hpp"

namespace tarnel {

std::uint32_t current_process_id() {
  return GetCurrentProcessId();
}

}  // namespace tarnel
