/*
 * Runs the program: it sets binary standard streams, reads the arguments, refuses two entry words
 * that other platforms serve, and lets parse_cli choose one mode. Proxy mode takes its policy JSON
 * inline or from an inherited pipe, never both, and on failure answers with an "ERR" line on
 * standard output before the error on standard error. Socket forwarder mode only checks its
 * options and then fails. Explain mode needs a policy and no command, and a normal run needs both.
 * Each failure here writes "Error: ..." to standard error and returns 1.
 */
#include "app/entry.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>

#include "app/cli.hpp"
#include "app/explain.hpp"
#include "decision_log/session.hpp"
#include "platform/arguments.hpp"
#include "platform/host.hpp"
#include "platform/pipe.hpp"
#include "platform/stdio_mode.hpp"
#include "proxy/service.hpp"
#include "run/normal_mode.hpp"
#include "text/printable.hpp"

namespace tarnel {

namespace {

int fail(std::string_view message) {
  host::write_standard_error("Error: " + std::string(message) + "\n");
  return 1;
}

// Answers on standard output first (the parent reads only that line), then explains on
// standard error.
int refuse_proxy_start(const std::string& text) {
  // The flush puts the answer line out before the error text goes to standard error.
  std::fprintf(stdout, "ERR %s\n", sanitize_token(text).c_str());
  std::fflush(stdout);
  return fail("Failed to start proxy: " + text);
}

int run_proxy_only(const Cli& cli) {
  if (!cli.policy_json && !cli.policy_handle) {
    // Even with no policy source the parent gets its one answer line, here a fixed token.
    std::fputs("ERR missing_policy\n", stdout);
    std::fflush(stdout);
    return fail("--policy-json is required in proxy mode");
  }
  std::string policy_json;
  if (cli.policy_handle) {
    // The supervisor's way for a policy longer than a command line can hold.
    if (cli.policy_json) return refuse_proxy_start("--policy-json and --policy-handle both given");
    auto handed = read_inherited_pipe(*cli.policy_handle);
    if (!handed) return refuse_proxy_start("cannot read the policy handle: " + handed.error());
    policy_json = std::move(*handed);
  } else {
    policy_json = *cli.policy_json;
  }
  const auto served = run_proxy_service(policy_json);
  // Any result from run_proxy_service that holds no error exits 0.
  if (served) return 0;
  return refuse_proxy_start(served.error().display());
}

// This platform has no socket forwarder; only the option checks run.
int run_socket_forwarder(const Cli& cli) {
  // Only the socket path and HTTP port are checked, in that order, so the first one missing is
  // reported; the SOCKS options are not required.
  if (!cli.forwarder_socket) return fail("--forwarder-socket is required in socket forwarder mode");
  if (!cli.forwarder_http_port) {
    return fail("--forwarder-http-port is required in socket forwarder mode");
  }
  return fail("Socket forwarder failed: Socket forwarder is only supported on Unix platforms");
}

}  // namespace

int run_entry(int argc, char** argv) {
  set_binary_stdio();
  const std::vector<std::string> args = process_arguments(argc, argv);

  // Entry words that other platforms serve; refused before any parsing.
  if (args.size() >= 2 && (args[1] == "git-ssh-dial" || args[1] == "socks-connect")) {
    return fail(args[1] + " is only supported on macOS and Linux");
  }

  // Drops the program path at args[0]; with no arguments at all an empty span is passed instead.
  auto parsed = parse_cli(std::span(args).subspan(args.empty() ? 0 : 1));
  if (const auto* exit = std::get_if<CliExit>(&parsed)) return exit->status;
  const Cli& cli = std::get<Cli>(parsed);

  // Mode order matters: proxy outranks the forwarder, the forwarder outranks explain, and a normal
  // run comes last.
  if (cli.run_proxy) return run_proxy_only(cli);
  if (cli.run_socket_forwarder) return run_socket_forwarder(cli);
  if (!cli.explain.empty()) {
    if (!cli.command.empty()) {
      return fail("--explain runs nothing, but a command was given: " +
                  printable(cli.command.front()));
    }
    if (!cli.policy) return fail("--policy is required");
    return run_explain_mode(cli);
  }
  if (cli.command.empty()) return fail("No command specified to execute");
  if (!cli.policy) return fail("--policy is required");
  return run_normal_mode({*cli.policy, cli.command, cli.preflight_only});
}

}  // namespace tarnel
