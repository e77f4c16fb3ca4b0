#include "app/cli.hpp"

#include <CLI/CLI.hpp>

namespace tarnel {

namespace {

constexpr const char* kAbout = "Sandboxing helper for Quenlith shell-exec";

// The trailing command is split off before CLI11 parses, so it is no CLI11 positional; name it
// in the usage line and describe it after the options.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, name);
    const auto end = usage.find_last_not_of('\n');
    return usage.substr(0, end + 1) + " [COMMAND]...\n\n";
  }
  std::string make_footer(const CLI::App*) const override {
    return "\nArguments:\n  [COMMAND]...                Command to execute under sandbox "
           "(everything after --)\n";
  }
};

// Ports are decimal 0..65535 with an optional "+"; CLI11's own integer reading would also take
// hex, octal and binary forms.
const CLI::Validator kPort(
    [](std::string& value) -> std::string {
      const std::string_view digits =
          !value.empty() && value[0] == '+' ? std::string_view(value).substr(1) : value;
      if (digits.empty() || digits.size() > 5 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos ||
          std::stoul(std::string(digits)) > 65535) {
        return "port must be an integer from 0 to 65535: " + value;
      }
      return {};
    },
    "PORT", "port");

const CLI::Option* find_option(const CLI::App& app, const std::string& name) {
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& long_name : option->get_lnames()) {
      if (name == "--" + long_name) return option;
    }
    for (const auto& short_name : option->get_snames()) {
      if (name == "-" + short_name) return option;
    }
  }
  return nullptr;
}

// Index of the first argument that is not one of the app's options or an option's value: a lone
// "--", a plain value, or an unknown option.
std::size_t command_start(const CLI::App& app, std::span<const std::string> args) {
  std::vector<const CLI::Option*> lists_seen;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg == "--" || !arg.starts_with("-")) break;
    const auto equals = arg.find('=');
    const CLI::Option* option = find_option(app, arg.substr(0, equals));
    if (option == nullptr) break;
    if (option->get_items_expected_max() == 0 && equals != std::string::npos) {
      // CLI11 would take "--flag=true" as a flag override; our flags take no value at all.
      throw CLI::ArgumentMismatch(arg.substr(0, equals) + " takes no value: " + arg);
    }
    const bool takes_value = option->get_items_expected_max() > 0;
    const bool takes_list = option->get_items_expected_max() > 1;
    if (takes_list) {
      // CLI11 would append a second occurrence's values; like every option, a list is given once.
      if (std::find(lists_seen.begin(), lists_seen.end(), option) != lists_seen.end()) {
        throw CLI::ArgumentMismatch(option->get_name() + " given more than once");
      }
      lists_seen.push_back(option);
    }
    i += takes_value && equals == std::string::npos ? 2 : 1;
    // A list ends before the next argument that looks like an option, as CLI11 reads it.
    while (takes_list && equals == std::string::npos && i < args.size() &&
           !args[i].starts_with("-")) {
      ++i;
    }
  }
  return std::min(i, args.size());
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  Cli cli;
  CLI::App app{kAbout, "tarnelsandbox"};
  app.formatter(std::make_shared<HelpFormatter>());
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  const auto value = [&](const std::string& name, auto& target, const std::string& value_name,
                         const std::string& help, bool shown) {
    auto* option = app.add_option("--" + name, target, help)->type_name(value_name);
    if (!shown) option->group("");
    return option;
  };
  const auto flag = [&](const std::string& name, bool& target, const std::string& help,
                        bool shown) {
    auto* option =
        app.add_flag("--" + name, target, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (!shown) option->group("");
  };

  value("policy", cli.policy, "POLICY",
        "Path to the unified policy file (JSON). The file contains the sandbox filesystem policy, "
        "optional network filtering policy, and the network-strict flag",
        true);
  value("policy-json", cli.policy_json, "POLICY_JSON",
        "Network policy as inline JSON string (internal, used by --run-proxy)", false);
  value("policy-handle", cli.policy_handle, "POLICY_HANDLE",
        "Inherited pipe to read the network policy JSON from (internal, used by --run-proxy)",
        false);
  flag("run-proxy", cli.run_proxy, "Run in proxy-only mode (internal)", false);
  flag("run-socket-forwarder", cli.run_socket_forwarder,
       "Run as socket forwarder (internal, runs inside sandbox)", false);
  value("forwarder-socket", cli.forwarder_socket, "FORWARDER_SOCKET",
        "UNIX socket path to forward to (for socket forwarder mode)", false);
  value("forwarder-socks-socket", cli.forwarder_socks_socket, "FORWARDER_SOCKS_SOCKET",
        "UNIX SOCKS socket path to forward to (for socket forwarder mode)", false);
  value("forwarder-http-port", cli.forwarder_http_port, "FORWARDER_HTTP_PORT",
        "HTTP port to listen on inside sandbox (for socket forwarder mode)", false)
      ->check(kPort);
  value("forwarder-socks-port", cli.forwarder_socks_port, "FORWARDER_SOCKS_PORT",
        "SOCKS port to listen on inside sandbox (for socket forwarder mode)", false)
      ->check(kPort);
  flag("run-linux-inner", cli.run_linux_inner,
       "Run as the Bubblewrap inner helper stage (internal)", false);
  value("linux-network-mode", cli.linux_network_mode, "LINUX_NETWORK_MODE",
        "Linux network mode for the inner helper stage (internal)", false);
  flag("preflight-only", cli.preflight_only,
       "Only perform sandbox preflight (no exec); exits 0 on success, 2 if unsupported", true);
  app.add_option("--explain", cli.explain,
                 "Explain the policy without running anything: the network mode a run would use "
                 "and why, warnings about the policy, and the decision on each DEST (host, "
                 "host:port, [v6]:port or URL) with its rule and addresses; exits 0 when the "
                 "policy is valid, 1 when not")
      ->type_name("DEST")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->allow_extra_args(true);

  // Split off the command first: CLI11 keeps parsing past an unknown short option, and here the
  // first argument that is not one of our options starts the command. CLI11 then parses the rest.
  try {
    const std::size_t options_end = command_start(app, args);
    const std::size_t skip = options_end < args.size() && args[options_end] == "--" ? 1 : 0;
    cli.command.assign(args.begin() + static_cast<std::ptrdiff_t>(options_end + skip), args.end());
    std::vector<std::string> reversed(args.rend() - static_cast<std::ptrdiff_t>(options_end),
                                      args.rend());  // CLI11 takes them in reverse order
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    app.exit(error);  // writes help to standard output, or the usage error to standard error
    return CliExit{error.get_exit_code() == 0 ? 0 : 2};
  }
  return cli;
}

}  // namespace tarnel
