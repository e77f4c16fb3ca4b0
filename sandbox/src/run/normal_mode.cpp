#include "run/normal_mode.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "decision_log/decision_log.hpp"
#include "decision_log/session.hpp"
#include "platform/files.hpp"
#include "platform/host.hpp"
#include "policy/network_mode.hpp"
#include "policy/policy.hpp"
#include "run/proxy_child.hpp"
#include "runner/runner.hpp"

namespace tarnel {

namespace {

void print_line(const std::string& line) {
  host::write_standard_error(line + "\n");
}

// Like SBX_DEBUG, TARNEL_SANDBOX_QUIET counts by presence alone.
bool quiet_switch_on() {
  return std::getenv("TARNEL_SANDBOX_QUIET") != nullptr;
}

// How long the child's output must stay quiet after the command for the note to be complete, and
// the most the end of a run waits for that.
constexpr std::chrono::milliseconds kRefusalsQuiet{250};
constexpr std::chrono::milliseconds kRefusalsLimit{2000};

}  // namespace

int run_normal_mode(const NormalRun& run) {
  const std::string& policy_path = run.policy_path;
  const auto text = read_utf8_file(policy_path);
  if (!text) {
    print_line("Error: Failed to read policy file " + policy_path + ": " + text.error());
    return 1;
  }
  const auto policy = read_policy_file(*text);
  if (!policy) {
    print_line("Error: Failed to parse policy file: " + policy.error());
    return 1;
  }
  const auto log_path = decision_log_path(*text);
  const bool debug = host::debug_switch_present();
  const std::string session_id = make_session_id();

  // This log carries only our own debug events; the proxy child writes the decisions.
  std::optional<DecisionLog> decision_log;
  if (log_path) decision_log = DecisionLog::open(log_path, session_id);
  const auto debug_event = [&](const std::string& message) {
    if (debug && decision_log) decision_log->log_debug_event(message);
  };

  const auto policy_json = network_policy_json(*policy);
  const bool access = network_access(policy->sandbox);
  NetworkMode mode = access ? NetworkMode::Direct : NetworkMode::Deny;

  std::optional<ProxyChild> proxy_child;
  if (!run.preflight_only && policy_json && access) {
    // The child would refuse a bad policy too, but its one-word answer is unreadable; read and
    // validated here by the same code, the user learns what is wrong and where. The matcher is
    // not built twice: from entries that passed validation it cannot fail.
    const auto checked = read_network_policy(*policy_json).and_then(check_network_policy);
    tl::expected<ProxyChild, std::string> started = tl::unexpected(std::string());
    if (!checked) {
      started = tl::unexpected(checked.error().readable());
    } else if (auto child = start_proxy_child(*policy_json, session_id)) {
      started = std::move(*child);
    } else {
      started = tl::unexpected(child.error().display());
    }
    if (started) {
      mode = NetworkMode::Proxy;
      debug_event("network proxy started (http_port=" + std::to_string(started->ports.http_port) +
                  ", socks_port=" + std::to_string(started->ports.socks_port) + ")");
      proxy_child.emplace(std::move(*started));
    } else {
      const std::string& error = started.error();
      debug_event("failed to start network proxy: " + error);
      print_line("Error: Failed to start network proxy: " + error);
      if (policy->network_policy_strict) {
        print_line("sandbox: policy strict enabled; network access disabled");
        debug_event("policy strict enabled; forcing network mode to deny");
        mode = NetworkMode::Deny;
      } else {
        debug_event("policy strict disabled; falling back to direct network access");
        mode = NetworkMode::Direct;
      }
    }
  }

  if (!std::holds_alternative<InsecureNone>(policy->sandbox) && !access && policy_json) {
    print_line("sandbox: network policy provided but network_access is false");
    debug_event("network policy provided while sandbox network_access=false");
  }

  const auto ports = proxy_child ? std::optional(proxy_child->ports) : std::nullopt;
  const auto outcome =
      run_sandboxed_command(run.command, policy->sandbox, run.preflight_only, mode, ports);
  int status = 1;
  if (outcome) {
    // Windows exit codes are 32-bit; main's int carries them bit for bit.
    status = static_cast<int>(*outcome);
  } else {
    print_line("Error: Failed to apply sandbox: " + outcome.error());
  }

  std::optional<std::string> blocked;
  if (proxy_child) {
    if (!quiet_switch_on()) blocked = proxy_child->blocked_note(kRefusalsQuiet, kRefusalsLimit);
    proxy_child->terminate();
  }
  if (blocked) print_line(*blocked);
  if (!host::debug_switch_present()) delete_file_quietly(policy_path);
  return status;
}

}  // namespace tarnel
