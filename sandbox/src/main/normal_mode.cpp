/*
 * Reads the policy file at the command-line path as UTF-8 and parses it, reporting either failure
 * on standard error with exit status 1.
 */
#include "main/normal_mode.hpp"

#include <cstdio>

#include "main/files.hpp"
#include "main/policy.hpp"

namespace tarnel {

int run_normal_mode(const Cli& cli) {
  // Dereferenced unchecked, so the caller must supply a policy path.
  const std::string& policy_path = *cli.policy;
  const auto text = read_utf8_file(policy_path);
  if (!text) {
    std::fprintf(stderr, "Error: Failed to read policy file %s: %s\n", policy_path.c_str(),
                 text.error().c_str());
    return 1;
  }
  const auto policy = read_policy_file(*text);
  if (!policy) {
    std::fprintf(stderr, "Error: Failed to parse policy file: %s\n", policy.error().c_str());
    return 1;
  }
  std::fputs("Error: running commands is not built yet\n", stderr);
  return 1;
}

}  // namespace tarnel
