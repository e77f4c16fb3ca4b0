#include "runner/child_environment.hpp"

#include <algorithm>
#include <set>

#include "platform/host.hpp"
#include "text/unicode.hpp"
#include "text/utf16.hpp"

namespace tarnel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kDenyProxy = "http://127.0.0.1:9";
constexpr std::string_view kDenyBypass = "localhost,127.0.0.1,::1";
constexpr std::string_view kDenyBinName = ".sbx-denybin";
constexpr std::string_view kRestoreVariable = "__TARNEL_SANDBOX_ENV_RESTORE";

void set(ChildEnvironment& env, std::string_view name, std::string_view value) {
  env.insert_or_assign(std::string(name), std::string(value));
}

void set_if_absent(ChildEnvironment& env, std::string_view name, std::string_view value) {
  env.try_emplace(std::string(name), value);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out.append(separator);
    out.append(pieces[i]);
  }
  return out;
}

// Values that mean the null device to POSIX-minded tools are rewritten to the Windows name.
void rewrite_null_devices(ChildEnvironment& env) {
  for (auto& [name, value] : env) {
    const std::string folded = ascii_lower(unicode::trim(value));
    if (folded == "/dev/null" || folded == R"(\\\\dev\\\\null)") value = "NUL";
  }
}

// Single-quoted for sh: git runs GIT_SSH_COMMAND through the shell.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += R"('\'')";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string git_ssh_command(const PlatformConventions& conventions,
                            const std::optional<std::string>& profile) {
  if (!conventions.git_ssh_runs_shim || !profile) return "cmd /c exit 1";
  return shell_quoted(host::join_path(host::join_path(*profile, kDenyBinName), "ssh"));
}

// Where names ignore case, a variable the mode writes replaces every other spelling of it: one
// left beside ours would reach the block too, and some consumers take the later of the two.
void drop_other_spellings(ChildEnvironment& env, const std::set<std::string>& written,
                          const PlatformConventions& conventions) {
  if (!conventions.case_insensitive) return;
  std::set<std::string> folded;
  for (const std::string& name : written) folded.insert(ascii_lower(name));
  std::erase_if(env, [&](const auto& entry) {
    return !written.contains(entry.first) && folded.contains(ascii_lower(entry.first));
  });
}

void apply_deny_variables(ChildEnvironment& env, const PlatformConventions& conventions,
                          const std::string& ssh_command) {
  set(env, "SBX_NONET_ACTIVE", "1");
  // Overwritten: a proxy already in the environment would carry the command onto the network.
  const std::pair<std::string_view, std::string_view> proxies[] = {
      {"HTTP_PROXY", kDenyProxy},
      {"HTTPS_PROXY", kDenyProxy},
      {"ALL_PROXY", kDenyProxy},
      {"NO_PROXY", kDenyBypass},
  };
  std::set<std::string> written;
  for (const auto& [name, value] : proxies) {
    set(env, name, value);
    written.emplace(name);
    if (conventions.lower_case_deny_proxies) set(env, ascii_lower(name), value);
  }
  drop_other_spellings(env, written, conventions);
  // Offline switches only where absent: the user's own setting of a tool is kept.
  const std::pair<std::string_view, std::string_view> offline[] = {
      {"PIP_NO_INDEX", "1"},
      {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
      {"NPM_CONFIG_OFFLINE", "true"},
      {"CARGO_NET_OFFLINE", "true"},
      {"GIT_HTTP_PROXY", kDenyProxy},
      {"GIT_HTTPS_PROXY", kDenyProxy},
      {"GIT_SSH_COMMAND", ssh_command},
      {"GIT_ALLOW_PROTOCOLS", ""},
      // What git itself reads (colon-separated): local clones only.
      {"GIT_ALLOW_PROTOCOL", "file"},
      // Node's fetch and http modules ignore the proxy variables without it.
      {"NODE_USE_ENV_PROXY", "1"},
  };
  for (const auto& [name, value] : offline) set_if_absent(env, name, value);
}

// Loopback always bypasses the proxy; entries of a previous NO_PROXY are kept.
std::string bypass_list(const std::optional<std::string>& previous) {
  std::set<std::string> entries{"localhost", "127.0.0.1", "::1"};
  if (previous) {
    for (const std::string_view piece : split(*previous, ',')) {
      const std::string_view trimmed = unicode::trim(piece);
      if (!trimmed.empty()) entries.emplace(trimmed);
    }
  }
  return join({entries.begin(), entries.end()}, ",");
}

// A shell line that re-applies the proxy settings, for shells that rebuild their environment.
std::string restore_text(const Pairs& pairs) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : pairs) {
    std::string quoted;
    for (const char c : value) {
      if (c == '\'') {
        quoted += R"('\'')";
      } else {
        quoted.push_back(c);
      }
    }
    lines.push_back("builtin export " + name + "='" + quoted + "'");
  }
  return join(lines, "; ");
}

tl::expected<void, std::string> apply_proxy_variables(ChildEnvironment& env,
                                                      std::optional<ProxyPorts> ports,
                                                      const PlatformConventions& conventions,
                                                      const std::string& ssh_command) {
  if (!ports) return tl::unexpected(std::string("Proxy ports missing for network policy"));
  std::optional<std::string> previous_no_proxy;
  if (const auto it = env.find("NO_PROXY"); it != env.end()) previous_no_proxy = it->second;
  const std::string http_url = "http://127.0.0.1:" + std::to_string(ports->http_port);
  const std::string socks_url = "socks5://127.0.0.1:" + std::to_string(ports->socks_port);

  Pairs pairs;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy",
                           "GIT_HTTP_PROXY", "GIT_HTTPS_PROXY"}) {
    pairs.emplace_back(name, http_url);
  }
  if (ports->socks_port != 0) {
    for (const char* name : {"SOCKS_PROXY", "SOCKS5_PROXY", "socks_proxy", "socks5_proxy"}) {
      pairs.emplace_back(name, socks_url);
    }
  }
  // ALL_PROXY carries the HTTP address: tools reading it rarely speak SOCKS.
  pairs.emplace_back("ALL_PROXY", http_url);
  pairs.emplace_back("all_proxy", http_url);
  const std::string bypass = bypass_list(previous_no_proxy);
  pairs.emplace_back("NO_PROXY", bypass);
  pairs.emplace_back("no_proxy", bypass);
  pairs.emplace_back(kRestoreVariable, restore_text(pairs));

  std::set<std::string> written;
  for (const auto& [name, value] : pairs) {
    set(env, name, value);
    written.insert(name);
  }
  drop_other_spellings(env, written, conventions);
  set_if_absent(env, "GIT_SSH_COMMAND", ssh_command);
  set_if_absent(env, "GIT_ALLOW_PROTOCOLS", "http,https");
  // git's own list: http and https reach the proxy; git://, ssh:// and ext:: would bypass it.
  set_if_absent(env, "GIT_ALLOW_PROTOCOL", "file:http:https");
  set_if_absent(env, "NODE_USE_ENV_PROXY", "1");
  return {};
}

// The deny-bin must shadow only ssh and scp; stale curl or wget shims would break real tools.
void remove_download_shims(const std::string& folder) {
  for (const char* name : {"curl", "wget"}) {
    for (const char* extension : {".bat", ".cmd"}) {
      const std::string path = host::join_path(folder, std::string(name) + extension);
      if (host::metadata_readable(path)) host::remove_file(path);
    }
  }
}

// Full Unicode upper case of the name; computed once per variable.
std::string sort_key(const std::string& name) {
  return unicode::to_upper(name);
}

}  // namespace

EnvironmentSource read_environment_source() {
  return {host::environment_snapshot(), host::process_variable("PATH"),
          host::process_variable("PATHEXT"), host::profile_folder()};
}

tl::expected<ChildEnvironment, std::string> build_child_environment(
    EnvironmentSource source, NetworkMode mode, std::optional<ProxyPorts> ports) {
  const PlatformConventions& conventions = *source.conventions;
  const std::string ssh_command = git_ssh_command(conventions, source.profile_folder);
  ChildEnvironment env = std::move(source.variables);
  if (conventions.null_device_is_nul) rewrite_null_devices(env);
  set_if_absent(env, "GIT_PAGER", "more.com");
  set_if_absent(env, "PAGER", "more.com");
  set_if_absent(env, "LESS", "");

  switch (mode) {
    case NetworkMode::Direct:
      return env;
    case NetworkMode::Deny:
      apply_deny_variables(env, conventions, ssh_command);
      break;
    case NetworkMode::Proxy:
      if (auto applied = apply_proxy_variables(env, ports, conventions, ssh_command); !applied) {
        return tl::unexpected(std::move(applied.error()));
      }
      break;
  }

  auto folder = ensure_deny_bin(source.profile_folder, conventions);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  remove_download_shims(*folder);
  prepend_path_entry(env, *folder, source.process_path, conventions);
  if (conventions.batch_extensions_first) {
    prioritize_batch_extensions(env, source.process_pathext);
  }
  return env;
}

tl::expected<std::string, std::string> ensure_deny_bin(const std::optional<std::string>& profile,
                                                       const PlatformConventions& conventions) {
  if (!profile) return tl::unexpected(std::string("no home dir"));
  const std::string folder = host::join_path(*profile, kDenyBinName);
  if (auto made = host::create_directories(folder); !made) {
    return tl::unexpected(std::move(made.error()));
  }
  for (const ShimFile& shim : conventions.shims) {
    const std::string path = host::join_path(folder, shim.name);
    // An existing shim is never rewritten, whatever it holds: the user may have replaced it.
    if (host::metadata_readable(path)) continue;
    if (auto written = host::write_file(path, shim.bytes, shim.executable); !written) {
      return tl::unexpected(std::move(written.error()));
    }
  }
  return folder;
}

void prepend_path_entry(ChildEnvironment& env, std::string_view folder_text,
                        const std::optional<std::string>& process_path,
                        const PlatformConventions& conventions) {
  const auto same = [&](std::string_view a, std::string_view b) {
    return conventions.case_insensitive ? ascii_lower(a) == ascii_lower(b) : a == b;
  };
  const auto prepended = [&](const std::string& current) -> std::optional<std::string> {
    const std::string_view first = split(current, conventions.path_separator).front();
    if (same(first, folder_text)) return std::nullopt;
    std::string path(folder_text);
    if (!current.empty()) path += conventions.path_separator + current;
    return path;
  };
  // Every spelling already present is updated in place; none is added beside it.
  bool found = false;
  for (auto& [name, value] : env) {
    if (!same(name, "PATH")) continue;
    found = true;
    if (auto path = prepended(value)) value = std::move(*path);
  }
  if (found) return;
  if (auto path = prepended(process_path.value_or(""))) set(env, "PATH", *path);
}

void prioritize_batch_extensions(ChildEnvironment& env,
                                 const std::optional<std::string>& process_pathext) {
  const auto reordered = [](std::string_view current) {
    std::optional<std::string> bat;
    std::optional<std::string> cmd;
    std::vector<std::string> rest;
    for (const std::string_view part : split(current, ';')) {
      if (part.empty()) continue;
      const std::string upper = ascii_upper(part);
      if (upper == ".BAT") {
        if (!bat) bat = part;
      } else if (upper == ".CMD") {
        if (!cmd) cmd = part;
      } else {
        rest.emplace_back(part);
      }
    }
    std::vector<std::string> ordered;
    if (bat) ordered.push_back(*bat);
    if (cmd) ordered.push_back(*cmd);
    ordered.insert(ordered.end(), rest.begin(), rest.end());
    return join(ordered, ";");
  };
  // Windows names ignore case: the key is updated as the user spelled it.
  bool found = false;
  for (auto& [name, value] : env) {
    if (ascii_upper(name) != "PATHEXT") continue;
    found = true;
    value = reordered(value);
  }
  if (!found) set(env, "PATHEXT", reordered(process_pathext.value_or(".COM;.EXE;.BAT;.CMD")));
}

std::vector<std::pair<std::string, std::string>> sorted_environment(const ChildEnvironment& env) {
  std::vector<std::pair<std::string, const ChildEnvironment::value_type*>> keyed;
  keyed.reserve(env.size());
  for (const auto& entry : env) keyed.emplace_back(sort_key(entry.first), &entry);
  // std::string compares as unsigned bytes (char_traits<char>::compare), which is UTF-8 order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->first < b.second->first;
  });
  Pairs sorted;
  sorted.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) sorted.emplace_back(entry->first, entry->second);
  return sorted;
}

std::u16string build_environment_block(const ChildEnvironment& env) {
  std::u16string block;
  for (const auto& [name, value] : sorted_environment(env)) {
    block += to_utf16(name + "=" + value);
    block.push_back(u'\0');
  }
  // The block ends with an empty entry; without variables that is two NULs, not one.
  if (env.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

}  // namespace tarnel
