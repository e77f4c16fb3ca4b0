#pragma once
#include <cstdint>

namespace tarnel {

std::uint32_t current_process_id();

}  // namespace tarnel
