#pragma once
// Supervision of the proxy child: the same executable started in proxy-only mode, whose first
// standard output line announces its loopback ports.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/process.hpp"
#include "policy/network_mode.hpp"
#include "proxy/error.hpp"

namespace tarnel {

inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{5};

// A running proxy child and the ports it announced. Move-only; it owns the process handle.
// Destruction only releases the handle: the child keeps running until terminate() is called.
class ProxyChild {
 public:
  // What the reader thread collects after the readiness line: the child's refusal lines.
  struct Refusals;

  ProxyChild(Process process, ProxyPorts announced) noexcept;

  // Forced termination with exit code 1; the child is not asked to stop. Errors are ignored.
  // Afterwards the object holds no process.
  void terminate() noexcept;

  // The note on what the child refused so far, or nothing when it refused nothing. Waits first
  // until the child's output has been quiet for `quiet` (so that the lines of refusals just
  // answered have arrived), or has ended, but no longer than `limit`.
  std::optional<std::string> blocked_note(std::chrono::milliseconds quiet,
                                          std::chrono::milliseconds limit) const;

  ProxyPorts ports;

 private:
  friend tl::expected<ProxyChild, ProxyError> start_proxy_program(const std::string&,
                                                                  const std::string&,
                                                                  const std::string&,
                                                                  std::chrono::milliseconds);
  Process process_;
  std::shared_ptr<Refusals> refusals_;
};

// Starts this executable with "--run-proxy --policy-json <policy_json>" and
// TARNEL_SANDBOX_SESSION_ID=<session_id> added to its environment, and waits at most
// HANDSHAKE_TIMEOUT for its readiness line. On every failure after the start the child has been
// terminated.
tl::expected<ProxyChild, ProxyError> start_proxy_child(const std::string& policy_json,
                                                       const std::string& session_id);

// start_proxy_child with the program and the wait given; the arguments are the same. For tests,
// which substitute a program that plays the proxy's part.
tl::expected<ProxyChild, ProxyError> start_proxy_program(const std::string& program,
                                                         const std::string& policy_json,
                                                         const std::string& session_id,
                                                         std::chrono::milliseconds timeout);

// Reads the readiness line (as delivered by the reader: at most one line, line feed included).
// Errors are the bare messages of ProxyError::startup.
tl::expected<ProxyPorts, std::string> parse_handshake_line(std::string_view line);

}  // namespace tarnel
