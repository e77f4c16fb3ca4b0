#pragma once
// The platform half of run_sandboxed_command: start the prepared command, wait for it, return
// its exit code (runner_win.cpp: CreateProcessW; runner_posix.cpp: the POSIX stand-in).
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "runner/child_environment.hpp"

namespace tarnel {

// A launch failure is also described in detail through debug_note into `log_folder`.
tl::expected<std::uint32_t, std::string> launch_and_wait(const std::vector<std::string>& command,
                                                         const ChildEnvironment& environment,
                                                         const std::string& working_directory,
                                                         const std::string& log_folder);

}  // namespace tarnel
