/*
 * Shows what a run with a policy file would do, without running it. The policy file is read, and
 * the network mode is worked out as a run settles it: Deny without network access, Direct without
 * a network policy, the strict fallback when the network policy fails to compile, and otherwise
 * Proxy. Warnings follow about unknown members (with a near known name), unused or ineffective
 * settings, and list entries that are shadowed or overruled. Each --explain destination is read as
 * the proxy reads a request target, resolved concurrently, and printed with its decision, reason,
 * rule and addresses. An invalid network policy exits 1 after all these lines.
 */
#include "app/explain.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "policy/ip_text.hpp"
#include "policy/network_mode.hpp"
#include "policy/policy.hpp"
#include "proxy/addresses.hpp"
#include "proxy/request.hpp"
#include "text/ascii.hpp"
#include "text/json_reader.hpp"
#include "text/printable.hpp"

namespace tarnel {
namespace {

using nlohmann::json;

void print(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
}

// Entries count from 1 for the reader: list "deny" with index 0 gives "deny entry 1".
std::string entry_name(std::string_view list, std::size_t index) {
  return std::string(list) + " entry " + std::to_string(index + 1);
}

// ---------------------------------------------------------------------------------------------
// Why the network mode is what it is.

// How a boolean member stands in the raw object: given true or false, or left to its default.
std::string flag_text(const json* object, const char* name, bool value) {
  // A member that is present but not a boolean counts as not given, so the text shows the parsed
  // value as a default.
  const bool given = object != nullptr && object->is_object() && object->contains(name) &&
                     (*object)[name].is_boolean();
  const std::string member = quoted_text(name);
  if (!given) return member + " is not given (default " + (value ? "true" : "false") + ")";
  return member + " is " + (value ? "true" : "false");
}

std::string access_text(const PolicyFile& policy, const json* sandbox) {
  // With insecure_none the networkAccess flag is not consulted at all.
  if (std::holds_alternative<InsecureNone>(policy.sandbox)) {
    return "the sandbox \"type\" is \"insecure_none\", which leaves the network on";
  }
  return flag_text(sandbox, "networkAccess", network_access(policy.sandbox));
}

std::string_view mode_name(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Direct:
      return "Direct";
    case NetworkMode::Deny:
      return "Deny";
    case NetworkMode::Proxy:
      return "Proxy";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

// ---------------------------------------------------------------------------------------------
// Entries that never decide anything.

bool same_family(const IpNetwork& a, const IpNetwork& b) {
  return a.address.is_v4() == b.address.is_v4();
}

// Every destination that `inner` names is named by `outer` too. Wildcards cover their suffix and
// every name below it; a network covers the networks inside it.
bool covers(const DestinationPattern& outer, const DestinationPattern& inner) {
  // A name is below a suffix when it equals it or ends with it at a label boundary: for suffix
  // "example.com", "a.example.com" is below, but "badexample.com" is not, because the character
  // before the suffix is not a dot.
  const auto below = [](std::string_view name, std::string_view suffix) {
    return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                              name[name.size() - suffix.size() - 1] == '.');
  };
  switch (outer.kind) {
    case PatternKind::Exact:
      return inner.kind == PatternKind::Exact && inner.host == outer.host;
    case PatternKind::Wildcard:
      // A wildcard covers exact and wildcard entries under its suffix but never a network.
      return inner.kind != PatternKind::Cidr && below(inner.host, outer.host);
    case PatternKind::Cidr:
      return inner.kind == PatternKind::Cidr && same_family(outer.network, inner.network) &&
             outer.network.prefix_length <= inner.network.prefix_length &&
             outer.network.contains(inner.network.address);
  }
  return false;
}

// Within one list exact entries are tried first, then wildcards in order, then networks in order:
// an entry never decides when an earlier one of its own kind covers it.
void warn_shadowed(std::string_view list, std::span<const std::string> written,
                   std::span<const DestinationPattern> patterns) {
  // Each entry is compared with every earlier entry of its own kind; the first one that covers it
  // is named and the search stops, so an entry gets at most one warning.
  for (std::size_t j = 0; j < patterns.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      if (patterns[i].kind == patterns[j].kind && covers(patterns[i], patterns[j])) {
        print("warning: " + entry_name(list, j) + " " + quoted_text(written[j]) +
              " never decides: " + entry_name(list, i) + " " + quoted_text(written[i]) +
              " comes before it and covers it");
        break;
      }
    }
  }
}

// The deny list is asked first: an allow entry that a deny entry covers can never allow.
void warn_overruled(std::span<const std::string> deny_written,
                    std::span<const DestinationPattern> deny,
                    std::span<const std::string> allow_written,
                    std::span<const DestinationPattern> allow) {
  // Kinds are mixed here, because the deny list is asked before the allow list whatever the kind;
  // an allow entry gets at most one warning, naming the first deny entry that covers it.
  for (std::size_t j = 0; j < allow.size(); ++j) {
    for (std::size_t i = 0; i < deny.size(); ++i) {
      if (covers(deny[i], allow[j])) {
        print("warning: " + entry_name("allow", j) + " " + quoted_text(allow_written[j]) +
              " can never match: " + entry_name("deny", i) + " " + quoted_text(deny_written[i]) +
              " is checked first and denies everything it names");
        break;
      }
    }
  }
}

void warn_entries(const NetworkPolicy& written) {
  const auto deny = PatternSet::build(written.deny);
  const auto allow = PatternSet::build(written.allow);
  // Lists that fail to build give no warnings rather than an error.
  if (!deny || !allow) return;  // validation has already passed these lists
  warn_shadowed("deny", written.deny, deny->patterns());
  warn_shadowed("allow", written.allow, allow->patterns());
  warn_overruled(written.deny, deny->patterns(), written.allow, allow->patterns());
}

// ---------------------------------------------------------------------------------------------
// Destinations.

struct Destination {
  std::string typed;
  // An error set here means host, port and scheme stay unset and the destination is decided as
  // unreadable.
  std::optional<std::string> error;  // the proxy could not read it
  std::string host;
  std::uint16_t port = 0;
  std::string scheme;        // of a URL
  bool unsupported = false;  // a URL whose scheme the proxy does not forward
  // Set only when resolve tried a lookup, so addresses_text can tell "not looked up" from "none".
  bool looked_up = false;
  std::vector<IpAddress> addresses;
};

// Read as the proxy reads a request: a URL as the target of a plain request (an https URL as the
// CONNECT a client sends for it), anything else as the target of a CONNECT, port 443 by default.
// A bare IPv6 address counts as a host, although a CONNECT target would need brackets.
Destination read_destination(const std::string& typed) {
  Destination destination;
  destination.typed = typed;
  // Tried before split_target, so "::1" becomes host "::1" on port 443 instead of being split as a
  // target.
  if (parse_ipv6_text(typed)) {
    destination.host = typed;
    destination.port = 443;
    return destination;
  }
  const auto parts = split_target(typed);
  if (!parts) {
    destination.error = parts.error().message;
    return destination;
  }
  if (!parts->authority) {
    destination.error = "no host";
    return destination;
  }
  if (parts->scheme) {
    // An empty RequestHead gives the host, port and scheme the proxy would take from a plain
    // request with this URL as its target.
    const auto target = request_target(*parts, RequestHead{});
    if (!target) {
      destination.error = target.error().message;
      return destination;
    }
    destination.host = target->host;
    destination.port = target->port;
    destination.scheme = target->scheme;
    // Any other scheme keeps its host and port but is skipped by resolve and denied as an
    // unsupported protocol.
    destination.unsupported = target->scheme != "http" && target->scheme != "https";
    return destination;
  }
  // Without a scheme the default port is 443: "example.com" gives port 443, while "example.com:80"
  // gives 80.
  const auto authority = parse_authority(*parts->authority, 443);
  if (!authority) {
    destination.error = authority.error().message;
    return destination;
  }
  destination.host = authority->host;
  destination.port = authority->port;
  return destination;
}

// Every name is looked up side by side, each through the proxy's own resolution.
void resolve(std::vector<Destination>& destinations) {
  // All lookups share one io_context, and each completion writes into its own Destination by
  // reference, so the vector must not grow or move until io.run returns.
  boost::asio::io_context io;
  for (auto& destination : destinations) {
    if (destination.error || destination.unsupported) continue;
    destination.looked_up = true;
    boost::asio::co_spawn(io, resolve_addresses(destination.host, destination.port),
                          [&destination](std::exception_ptr failure, std::vector<IpAddress> found) {
                            // A failed lookup leaves the addresses empty, shown as "addresses
                            // none" because looked_up is already true.
                            if (!failure) destination.addresses = std::move(found);
                          });
  }
  io.run();
  for (auto& destination : destinations) {
    // Sorting keeps the printed addresses in one order, whatever order the lookups finish in.
    std::sort(destination.addresses.begin(), destination.addresses.end());
  }
}

std::string addresses_text(const Destination& destination) {
  if (!destination.looked_up) return "addresses not looked up";
  if (destination.addresses.empty()) return "addresses none";
  std::string text = "addresses";
  for (const auto& address : destination.addresses) text += " " + address.to_string();
  return text;
}

std::string destination_label(const Destination& destination) {
  std::string label = printable(destination.typed);
  if (destination.error) return label;
  const std::string authority = format_authority(destination.host, destination.port);
  // The normalized host and port are added only when they differ from what was typed.
  if (authority != destination.typed) label += " (" + printable(authority) + ")";
  return label;
}

// The matched rule with the list entry it came from: the first entry with that normalized text,
// as the first of equal entries is the one that decides.
std::string rule_text(const NetworkDecision& decision, const NetworkPolicy& validated) {
  // Only the rule text is known, so the entry number comes from the first equal text in the
  // validated list; with no equal text the number is left out.
  if (!decision.matched_rule) return "no rule";
  const bool deny = decision.reason == DecisionReason::deny_list;
  const auto& list = deny ? validated.deny : validated.allow;
  std::string text = "rule " + quoted_text(*decision.matched_rule);
  const auto found = std::find(list.begin(), list.end(), *decision.matched_rule);
  if (found != list.end()) {
    text += " (" +
            entry_name(deny ? "deny" : "allow", static_cast<std::size_t>(found - list.begin())) +
            ")";
  }
  return text;
}

// The child environment's NO_PROXY always holds these, whatever the policy says.
bool bypasses_proxy(std::string_view host) {
  // Lowercased first, so "LOCALHOST" counts too.
  const std::string name = lower_ascii(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// What the reason means for this destination; the proxy's display texts leave out whether an
// allow list entry matched.
std::string reason_text(const NetworkDecision& decision, const Destination& destination) {
  switch (decision.reason) {
    case DecisionReason::deny_list:
      return "on the deny list";
    case DecisionReason::allow_list:
      // The allow_list reason stands for both outcomes, so the denied flag picks the text.
      return decision.denied ? "not on the allow list" : "on the allow list";
    case DecisionReason::default_deny:
      return "the allow list is empty and the default is deny";
    case DecisionReason::default_allow:
      return "the allow list is empty and the default is allow";
    case DecisionReason::unsupported_protocol:
      return "the proxy forwards no " + quoted_text(destination.scheme) + " requests";
    case DecisionReason::policy_invalid:
      break;
  }
  // policy_invalid, and any reason the switch does not name, falls back to the proxy's display
  // text.
  return std::string(reason_display(decision.reason));
}

std::string decision_line(const Destination& destination, NetworkMode mode,
                          const CompiledNetworkPolicy* policy) {
  std::string line = destination_label(destination) + ": ";
  // Checks run in order: an unreadable destination, then mode Direct, then mode Deny or no
  // compiled policy, and only then the matcher.
  if (destination.error) {
    return line + "deny, reason unreadable destination (" + printable(*destination.error) +
           "), no rule, " + addresses_text(destination);
  }
  if (mode == NetworkMode::Direct) {
    return line + "allow, reason network mode Direct (not filtered), no rule, " +
           addresses_text(destination);
  }
  if (mode == NetworkMode::Deny || policy == nullptr) {
    return line + "deny, reason network mode Deny (every connection fails), no rule, " +
           addresses_text(destination);
  }
  // Unsupported URLs never reach the matcher; they are denied with no rule.
  const NetworkDecision decision =
      destination.unsupported
          ? NetworkDecision{true, DecisionReason::unsupported_protocol, std::nullopt}
          : policy->matcher.evaluate(destination.host, destination.addresses);
  line += decision.denied ? "deny" : "allow";
  line += ", reason ";
  line += reason_name(decision.reason);
  line += " (" + reason_text(decision, destination) + "), ";
  line += rule_text(decision, policy->validated) + ", " + addresses_text(destination);
  // The note is added whether the decision is allow or deny.
  if (bypasses_proxy(destination.host)) {
    line += "; the command's NO_PROXY names it, so most clients connect to it directly";
  }
  return line;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours each count one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // The whole table is kept, (size of a plus 1) by (size of b plus 1) entries, because the swap
  // step reads two rows back.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one, so "ab" against "ba" gives 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// Compares in lowercase and keeps the closest known name within 1 edit for names of up to 4
// characters, or within 2 edits for longer ones. Only a strictly smaller distance replaces the
// best, so on a tie the earlier candidate wins. With no name close enough the result is empty;
// "netwrkAccess" against "networkAccess" gives distance 1 and is suggested.
std::string nearest_name(std::string_view name, const std::vector<std::string_view>& known) {
  // Member names are short; a long unknown name is no slip of one of them.
  constexpr std::size_t kLongest = 64;
  if (name.size() > kLongest) return {};
  const std::string lower = lower_ascii(name);
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const auto candidate : known) {
    const std::size_t distance = edit_distance(lower, lower_ascii(candidate));
    const std::size_t allowed = candidate.size() <= 4 ? 1 : 2;
    if (distance <= allowed && distance < best_distance) {
      best = std::string(candidate);
      best_distance = distance;
    }
  }
  return best;
}

int run_explain_mode(const Cli& cli) {
  const std::string& policy_path = *cli.policy;
  const auto text = read_utf8_file(policy_path);
  if (!text) {
    host::write_standard_error("Error: Failed to read policy file " + policy_path + ": " +
                               text.error() + "\n");
    return 1;
  }
  const auto policy = read_policy_file(*text);
  if (!policy) {
    host::write_standard_error("Error: Failed to parse policy file: " + policy.error() + "\n");
    return 1;
  }
  std::optional<json> raw;
  RawSlot raw_slot(raw);
  // The raw JSON is read again only to tell members given in the file from defaults.
  JsonReader(*text, raw_slot).run();  // read_policy_file has just read the same text
  // Without a "sandbox" member the pointer is null, and flag_text then reports networkAccess as
  // not given.
  const json* sandbox_raw = raw && raw->contains("sandbox") ? &(*raw)["sandbox"] : nullptr;

  const auto policy_json = network_policy_json(*policy);
  std::optional<tl::expected<CompiledNetworkPolicy, NetworkPolicyProblem>> compiled;
  if (policy_json) compiled = compile_network_policy(*policy_json);
  // Counts as valid also when there is no network policy to compile.
  const bool valid = !compiled || compiled->has_value();

  // The mode as the run sequence settles it, a failed start included.
  const bool access = network_access(policy->sandbox);
  const std::string access_reason = access_text(*policy, sandbox_raw);
  const std::string strict_reason =
      flag_text(raw ? &*raw : nullptr, "networkPolicyStrict", policy->network_policy_strict);
  const NetworkMode fallback =
      policy->network_policy_strict ? NetworkMode::Deny : NetworkMode::Direct;
  NetworkMode mode = NetworkMode::Direct;
  if (!access) {
    mode = NetworkMode::Deny;
    print("network mode: Deny: " + access_reason);
  } else if (!policy_json) {
    print("network mode: Direct: " + access_reason +
          ", and no \"networkPolicy\" is given; the network is not filtered");
  } else if (!valid) {
    // An invalid network policy means the proxy cannot start, so the mode is the strict fallback
    // straight away.
    mode = fallback;
    print("network mode: " + std::string(mode_name(mode)) +
          ": the \"networkPolicy\" is invalid, so the proxy cannot start, and " + strict_reason);
  } else {
    mode = NetworkMode::Proxy;
    print("network mode: Proxy: " + access_reason +
          ", and a \"networkPolicy\" is given; the proxy decides every connection");
    print("if the proxy cannot start: " + std::string(mode_name(fallback)) + ", because " +
          strict_reason);
  }

  for (const auto& member : unknown_members(*text)) {
    std::string line = "warning: " + member.record + " has no member " + quoted_text(member.name) +
                       "; it is ignored";
    if (const auto suggestion = nearest_name(member.name, member.known); !suggestion.empty()) {
      line += "; did you mean " + quoted_text(suggestion) + "?";
    }
    print(line);
  }
  // No warning for insecure_none, since its reason line already says why the network is on.
  if (policy_json && !access && !std::holds_alternative<InsecureNone>(policy->sandbox)) {
    print("warning: the \"networkPolicy\" is not used, because network access is off");
  }

  const CompiledNetworkPolicy* usable = nullptr;
  if (compiled && *compiled) {
    usable = &**compiled;
    const NetworkPolicy& written = usable->written;
    // Tells the reader whether the default came from the file or was left to its default.
    const bool default_given = raw && (*raw)["networkPolicy"].contains("default");
    const bool allows = written.default_action == DefaultAction::allow;
    print(std::string("default: ") + (allows ? "allow" : "deny") +
          (default_given ? "" : " (\"default\" is not given)") + "; " +
          std::to_string(written.deny.size()) + " deny and " +
          std::to_string(written.allow.size()) + " allow entries");
    // A non-empty allow list decides every name it does not cover as denied, so "default" "allow"
    // changes nothing.
    if (allows && !written.allow.empty()) {
      print(
          "warning: \"default\" \"allow\" has no effect: the allow list is not empty, so "
          "whatever it does not name is denied");
    }
    warn_entries(written);
  }

  std::vector<Destination> destinations;
  for (const auto& typed : cli.explain) destinations.push_back(read_destination(typed));
  // Outside Proxy mode no proxy forwards anything, so a URL's scheme no longer matters; clearing
  // the flag lets those destinations be looked up and decided by the mode.
  if (mode != NetworkMode::Proxy) {
    for (auto& destination : destinations) destination.unsupported = false;
  }
  resolve(destinations);
  for (const auto& destination : destinations) print(decision_line(destination, mode, usable));
  // Flushed so that all the explanation lines are out before the error goes to standard error.
  std::fflush(stdout);

  if (!valid) {
    // Reached only with a compiled policy holding an error, since an absent network policy counts
    // as valid.
    host::write_standard_error("Error: " + compiled->error().readable() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tarnel
