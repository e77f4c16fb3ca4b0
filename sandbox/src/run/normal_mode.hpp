#pragma once
#include <string>
#include <vector>

namespace tarnel {

// What a normal run is asked to do, read off the command line.
struct NormalRun {
  std::string policy_path;
  std::vector<std::string> command;
  bool preflight_only = false;  // settle the network access, but run nothing
};

// The normal mode: policy file → network mode (with the proxy child) → command → clean-up.
// Returns the process exit status.
int run_normal_mode(const NormalRun& run);

}  // namespace tarnel
