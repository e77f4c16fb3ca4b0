#pragma once
// The parsed command line of tarnelsandbox.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarnel {

struct Cli {
  std::optional<std::string> policy;
  std::optional<std::string> policy_json;
  std::optional<std::string> policy_handle;
  bool run_proxy = false;
  bool run_socket_forwarder = false;
  std::optional<std::string> forwarder_socket;
  std::optional<std::string> forwarder_socks_socket;
  std::optional<std::uint16_t> forwarder_http_port;
  std::optional<std::uint16_t> forwarder_socks_port;
  bool run_linux_inner = false;
  std::optional<std::string> linux_network_mode;
  std::vector<std::string> command;
  bool preflight_only = false;
  // Destinations to explain the policy for; empty unless --explain was given.
  std::vector<std::string> explain;
};

// The parser has already written help (status 0) or a usage error (status 2).
struct CliExit {
  int status;
};

// Parses the arguments after the program path. Options are long-only and take one value each;
// the first argument that is not one of our options (an unknown "-x" or "--foo" included) starts
// the command, and everything after it belongs to the command; a lone "--" ends the options.
// --explain takes every argument after it up to the next one that begins with "-".
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace tarnel
