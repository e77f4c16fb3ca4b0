#pragma once
// The unified policy file and the network policy text handed to the proxy child.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "network/matcher.hpp"

namespace tarnel {

enum class ReadBoundary { system, workspace };
using PathMap = std::map<std::string, std::vector<std::string>>;

struct InsecureNone {};
struct WorkspaceReadwrite {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::system;
  std::vector<std::string> hardcoded_read_paths;
  std::vector<std::string> additional_readwrite_paths;
  std::optional<PathMap> additional_readonly_paths;
  bool network_access = false;
  bool disable_tmp_write = false;
  bool block_git_writes = false;
  std::optional<PathMap> ignore_mapping;
};
struct WorkspaceReadonly {
  std::string cwd;
  ReadBoundary read_boundary = ReadBoundary::system;
  std::vector<std::string> hardcoded_read_paths;
  std::optional<PathMap> additional_readonly_paths;
  bool network_access = false;
  std::optional<PathMap> ignore_mapping;
};
using SandboxPolicy = std::variant<InsecureNone, WorkspaceReadwrite, WorkspaceReadonly>;

// nlohmann::json keeps object members in a std::map: ascending byte order, last duplicate wins.
struct PolicyFile {
  SandboxPolicy sandbox;
  std::optional<nlohmann::json> network_policy;  // raw value, shape unchecked
  bool network_policy_strict = true;
};

enum class LogFormat { jsonl };
struct LoggingConfig {
  std::optional<std::string> decision_log_path;
  LogFormat log_format = LogFormat::jsonl;
};

struct NetworkPolicy {
  std::uint32_t version = 1;
  DefaultAction default_action = DefaultAction::deny;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  LoggingConfig logging;
};

// Errors are finished messages ending in " at line {} column {}".
tl::expected<PolicyFile, std::string> read_policy_file(std::string_view text);
std::optional<std::string> decision_log_path(std::string_view text);
std::optional<std::string> network_policy_json(const PolicyFile& policy);
// "policy parse error ({})"
tl::expected<NetworkPolicy, std::string> parse_network_policy(std::string_view text);
// "policy validation error ({})"; on success both lists hold the patterns' normalized texts.
tl::expected<NetworkPolicy, std::string> validate_network_policy(NetworkPolicy policy);

bool network_access(const SandboxPolicy& sandbox);

}  // namespace tarnel
