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

#include "policy/matcher.hpp"
#include "text/json_reader.hpp"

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

// Why a network policy text was refused, with what a person needs to find the place.
struct NetworkPolicyProblem {
  enum class Kind {
    parse,    // the text does not read as a network policy
    version,  // a version other than 1
    entry,    // an allow or deny entry is not a pattern
    other,    // any other refusal; `description` says it
  };
  Kind kind = Kind::other;
  std::string description;  // parse: the reader's description without its position; other: all
  std::string position;     // parse: " at line {} column {}" in the text read
  std::vector<JsonReader::PathStep> path;  // parse: the member concerned
  std::uint32_t version = 0;               // version
  std::string list;                        // entry: "deny" or "allow"
  std::size_t index = 0;                   // entry: its position in the list, from 0
  std::string entry;                       // entry: as written
  PatternError pattern;                    // entry

  // "policy parse error ({})" or "policy validation error ({})", the proxy child's own text.
  std::string display() const;
  // A sentence for a person: "invalid network policy: allow entry 1 "*": unsupported wildcard
  // pattern". Policy text in it is escaped so that it cannot act on a terminal.
  std::string readable() const;
};

// Errors are finished messages ending in " at line {} column {}".
tl::expected<PolicyFile, std::string> read_policy_file(std::string_view text);
std::optional<std::string> decision_log_path(std::string_view text);
std::optional<std::string> network_policy_json(const PolicyFile& policy);
// "policy parse error ({})"
tl::expected<NetworkPolicy, std::string> parse_network_policy(std::string_view text);
// "policy validation error ({})"; on success both lists hold the patterns' normalized texts.
tl::expected<NetworkPolicy, std::string> validate_network_policy(NetworkPolicy policy);
// The same two steps with the problem kept apart from its text.
tl::expected<NetworkPolicy, NetworkPolicyProblem> read_network_policy(std::string_view text);
tl::expected<NetworkPolicy, NetworkPolicyProblem> check_network_policy(NetworkPolicy policy);

// A network policy text made ready the way the proxy child makes it at start-up: read, validated,
// and its matcher built from the entries as written.
struct CompiledNetworkPolicy {
  NetworkPolicy written;    // as read
  NetworkPolicy validated;  // lists normalized
  NetworkPolicyMatcher matcher;
};
tl::expected<CompiledNetworkPolicy, NetworkPolicyProblem> compile_network_policy(
    std::string_view text);

bool network_access(const SandboxPolicy& sandbox);

// A member that the record it stands in does not know, and that reading therefore skips.
struct UnknownMember {
  std::string record;  // "the policy file", "the network policy", ...
  std::string name;
  std::vector<std::string_view> known;  // the names the record knows
};
// The unknown members of a policy file text that read_policy_file accepts, record by record.
std::vector<UnknownMember> unknown_members(std::string_view text);

}  // namespace tarnel
