#pragma once
// The runner's entry point: prepares the child environment, logs the command, starts it with the
// prepared environment and the helper's own standard handles, waits without a time limit and
// returns its exit code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "policy/network_mode.hpp"
#include "policy/policy.hpp"

namespace tarnel {

// Runs `command` (at least one element) in the policy's working directory. `ports` is required in
// Proxy mode and ignored otherwise. With `preflight` everything up to the START line happens and 0
// is returned without launching. The result is the child's exit code exactly as the system reports
// it (a non-zero code is not an error), or a finished error text for "Error: Failed to apply
// sandbox: {}".
tl::expected<std::uint32_t, std::string> run_sandboxed_command(
    const std::vector<std::string>& command, const SandboxPolicy& policy, bool preflight,
    NetworkMode mode, std::optional<ProxyPorts> ports);

// The argument's form on a Windows command line, so that the usual C runtime argument splitting
// gives it back unchanged. Arguments without white space or double quotes are not touched.
std::string quote_windows_arg(std::string_view argument);

// The quoted arguments joined with single spaces.
std::string build_command_line(const std::vector<std::string>& command);

}  // namespace tarnel
