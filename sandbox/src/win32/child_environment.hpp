#pragma once
// The command's environment: the helper's own variables plus the network settings of the mode,
// the deny-bin shims on the search path, and its encoding as a UTF-16 environment block.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "main/network_mode.hpp"

namespace tarnel {

// Name -> value, UTF-8. Names compare exactly: "Path" and "PATH" are two variables. The map's own
// order means nothing; the block imposes its order.
using ChildEnvironment = std::map<std::string, std::string>;

// The four ssh/scp shims: each ends the command with exit status 1.
inline constexpr std::string_view kDenyShim = "@echo off\r\nexit /b 1\r\n";

// What the helper's own process contributes, read once so that building is a pure function of it.
struct EnvironmentSource {
  ChildEnvironment variables;
  std::optional<std::string> process_path;     // PATH as the system looks it up
  std::optional<std::string> process_pathext;  // PATHEXT likewise
  std::optional<std::string> profile_folder;   // nullopt: unavailable
};

EnvironmentSource read_environment_source();

// Snapshot, null-device rewrite, pager defaults, the mode's variables and, in Deny and Proxy mode,
// the deny-bin folder on PATH with batch extensions first. Touches the disk only for the deny-bin.
tl::expected<ChildEnvironment, std::string> build_child_environment(
    EnvironmentSource source, NetworkMode mode, std::optional<ProxyPorts> ports);
inline tl::expected<ChildEnvironment, std::string> build_child_environment(
    NetworkMode mode, std::optional<ProxyPorts> ports) {
  return build_child_environment(read_environment_source(), mode, ports);
}

// Creates <profile>/.sbx-denybin with any missing ssh/scp shim (existing files stay untouched) and
// returns the folder's path. Errors: "no home dir", or the file-system error text.
tl::expected<std::string, std::string> ensure_deny_bin(const std::optional<std::string>& profile);

// Puts the folder first on PATH (exact key; `process_path` stands in when the key is missing)
// unless it already is the first entry, compared ignoring ASCII case.
void prepend_path_entry(ChildEnvironment& env, std::string_view folder_text,
                        const std::optional<std::string>& process_path);

// Moves the first .BAT and then the first .CMD entry of PATHEXT to the front and drops further
// ones, so that the deny-bin shims win over a real ssh.exe in the same search.
void prioritize_batch_extensions(ChildEnvironment& env,
                                 const std::optional<std::string>& process_pathext);

// The pairs in block order: by full Unicode upper case of the name as UTF-8 bytes, then by the
// name's own bytes ("PATH" before "Path").
std::vector<std::pair<std::string, std::string>> sorted_environment(const ChildEnvironment& env);

// "name=value" NUL ... NUL NUL in UTF-16; its size() is the length in units, zero units included.
std::u16string build_environment_block(const ChildEnvironment& env);

}  // namespace tarnel
