#pragma once
#include "main/cli.hpp"

namespace tarnel {

// The normal mode: policy file → network mode (with the proxy child) → command → clean-up.
// `cli` has a command and a policy path. Returns the process exit status.
int run_normal_mode(const Cli& cli);

}  // namespace tarnel
