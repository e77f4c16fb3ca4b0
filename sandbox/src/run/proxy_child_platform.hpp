#pragma once
// The platform half of the proxy child supervision (proxy_child_win.cpp, proxy_child_posix.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "run/proxy_child.hpp"

namespace tarnel::proxy_process {

using NativePipe = std::intptr_t;  // a pipe HANDLE on Windows, a descriptor elsewhere

struct Started {
  ProxyChild::NativeProcess process;
  std::optional<NativePipe> stdout_read;  // the read end of the child's standard output
  // When the policy did not fit the command line: the write end of the pipe the child reads it
  // from. Whoever holds it writes the policy and closes it.
  std::optional<NativePipe> policy_write = std::nullopt;
};

// The running executable's own path; errors are finished texts.
tl::expected<std::string, std::string> current_executable_path();

// Starts `program` with "--run-proxy --policy-json <policy_json>", TARNEL_SANDBOX_SESSION_ID added
// to a copy of this process's environment, standard input on the null device, standard output a
// pipe, standard error this process's own when `inherit_stderr`, else the null device. A policy
// too long for the command line goes through an inherited pipe instead, named by
// "--policy-handle <number>". The child inherits nothing else, and ends when this process ends.
tl::expected<Started, std::string> spawn(const std::string& program, const std::string& policy_json,
                                         const std::string& session_id, bool inherit_stderr);

// Writes the policy into the pipe from Started::policy_write and closes it. A child that ended
// before reading it all makes this fail; its readiness line then tells why.
tl::expected<void, std::string> hand_over_policy(NativePipe pipe, std::string_view policy_json);

// The child's side: the whole text of the inherited pipe named by "--policy-handle"; the pipe is
// closed afterwards.
tl::expected<std::string, std::string> read_handed_policy(std::string_view handle);

// One read of at most `size` bytes; 0 only at end of stream. Blocks; run on the reader thread.
tl::expected<std::size_t, std::string> read_chunk(NativePipe pipe, char* buffer, std::size_t size);
void close_pipe(NativePipe pipe) noexcept;

void terminate(ProxyChild::NativeProcess process) noexcept;  // also releases it
void release(ProxyChild::NativeProcess process) noexcept;

}  // namespace tarnel::proxy_process
