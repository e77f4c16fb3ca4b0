#pragma once
// The command's environment: the helper's own variables plus the network settings of the mode,
// the deny-bin shims on the search path, and its encoding as a UTF-16 environment block.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "policy/network_mode.hpp"

namespace tarnel {

// Name -> value, UTF-8. Names compare exactly: "Path" and "PATH" are two variables. The map's own
// order means nothing; the block imposes its order.
using ChildEnvironment = std::map<std::string, std::string>;

// The four Windows ssh/scp shims: each ends the command with exit status 1.
inline constexpr std::string_view kDenyShim = "@echo off\r\nexit /b 1\r\n";

// One file of the deny-bin folder.
struct ShimFile {
  std::string_view name;
  std::string_view bytes;
  bool executable;  // POSIX: mode 0755; Windows finds batch files by extension
};

// What the child's platform expects of its environment. The Windows child gets the documented
// block byte for byte; the POSIX stand-in's child is run by people from a POSIX shell, so its
// lists, shims and variable names follow POSIX.
struct PlatformConventions {
  char path_separator;
  // Variable names and PATH entries compare ignoring ASCII case ("Path" is PATH).
  bool case_insensitive;
  // PATHEXT gets .BAT and .CMD first, so that the batch shims win over a real ssh.exe.
  bool batch_extensions_first;
  std::span<const ShimFile> shims;
  // Deny mode also writes http_proxy, https_proxy, all_proxy and no_proxy (curl and wget read
  // only those for plain http).
  bool lower_case_deny_proxies;
  // GIT_SSH_COMMAND: the path of the ssh shim, quoted for sh; otherwise "cmd /c exit 1".
  bool git_ssh_runs_shim;
  // A value that means the null device to POSIX-minded tools ("/dev/null") becomes "NUL".
  bool null_device_is_nul;
};

inline constexpr ShimFile kWindowsShims[] = {{"ssh.bat", kDenyShim, false},
                                             {"ssh.cmd", kDenyShim, false},
                                             {"scp.bat", kDenyShim, false},
                                             {"scp.cmd", kDenyShim, false}};
inline constexpr ShimFile kPosixShims[] = {
    {"ssh", "#!/bin/sh\necho 'ssh: blocked by the sandbox' >&2\nexit 1\n", true},
    {"scp", "#!/bin/sh\necho 'scp: blocked by the sandbox' >&2\nexit 1\n", true}};

inline constexpr PlatformConventions kWindowsConventions{.path_separator = ';',
                                                         .case_insensitive = true,
                                                         .batch_extensions_first = true,
                                                         .shims = kWindowsShims,
                                                         .lower_case_deny_proxies = false,
                                                         .git_ssh_runs_shim = false,
                                                         .null_device_is_nul = true};
inline constexpr PlatformConventions kPosixConventions{.path_separator = ':',
                                                       .case_insensitive = false,
                                                       .batch_extensions_first = false,
                                                       .shims = kPosixShims,
                                                       .lower_case_deny_proxies = true,
                                                       .git_ssh_runs_shim = true,
                                                       .null_device_is_nul = false};

// The conventions of the platform this build runs on (conventions_win.cpp, conventions_posix.cpp).
const PlatformConventions& native_conventions();

// What the helper's own process contributes, read once so that building is a pure function of it.
struct EnvironmentSource {
  ChildEnvironment variables;
  std::optional<std::string> process_path;     // PATH as the system looks it up
  std::optional<std::string> process_pathext;  // PATHEXT likewise
  std::optional<std::string> profile_folder;   // nullopt: unavailable
  const PlatformConventions* conventions = &native_conventions();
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
tl::expected<std::string, std::string> ensure_deny_bin(
    const std::optional<std::string>& profile,
    const PlatformConventions& conventions = native_conventions());

// Puts the folder first on PATH unless it already is the first entry. With case-insensitive
// names the key is updated as the user spelled it ("Path"), so one key reaches the block;
// `process_path` stands in when there is none.
void prepend_path_entry(ChildEnvironment& env, std::string_view folder_text,
                        const std::optional<std::string>& process_path,
                        const PlatformConventions& conventions);

// Moves the first .BAT and then the first .CMD entry of PATHEXT (any spelling of the key) to the
// front and drops further ones, so that the deny-bin shims win over a real ssh.exe in the same
// search.
void prioritize_batch_extensions(ChildEnvironment& env,
                                 const std::optional<std::string>& process_pathext);

// The pairs in block order: by full Unicode upper case of the name as UTF-8 bytes, then by the
// name's own bytes ("PATH" before "Path").
std::vector<std::pair<std::string, std::string>> sorted_environment(const ChildEnvironment& env);

// "name=value" NUL ... NUL NUL in UTF-16; its size() is the length in units, zero units included.
std::u16string build_environment_block(const ChildEnvironment& env);

}  // namespace tarnel
