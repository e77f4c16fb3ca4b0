#pragma once
// The platform half of the proxy child supervision (proxy_child_win.cpp, proxy_child_posix.cpp).
#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "network/proxy_child.hpp"

namespace tarnel::proxy_process {

using NativePipe = std::intptr_t;  // a pipe HANDLE on Windows, a descriptor elsewhere

struct Started {
  ProxyChild::NativeProcess process;
  std::optional<NativePipe> stdout_read;  // the read end of the child's standard output
};

// The running executable's own path; errors are finished texts.
tl::expected<std::string, std::string> current_executable_path();

// Starts `program` with "--run-proxy --policy-json <policy_json>", TARNEL_SANDBOX_SESSION_ID added
// to a copy of this process's environment, standard input on the null device, standard output a
// pipe, standard error this process's own when `inherit_stderr`, else the null device.
tl::expected<Started, std::string> spawn(const std::string& program, const std::string& policy_json,
                                         const std::string& session_id, bool inherit_stderr);

// Reads bytes up to and including the first line feed, or to end of stream, then closes the pipe.
// Blocks; run on the reader thread.
tl::expected<std::string, std::string> read_first_line(NativePipe pipe);
void close_pipe(NativePipe pipe) noexcept;

void terminate(ProxyChild::NativeProcess process) noexcept;  // also releases it
void release(ProxyChild::NativeProcess process) noexcept;

}  // namespace tarnel::proxy_process
