/*
 * Checks how `parse_cli` turns an argument list into either a `Cli` or a `CliExit`. Table-driven
 * cases pin where options stop and the trailing command begins, how `--explain` collects
 * destinations, and which inputs are usage errors with status 2. `parse_ok` lets each success case
 * read fields without stopping the loop. The help test captures standard output and checks which
 * options are shown and which stay hidden.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/cli.hpp"

namespace tarnel {
namespace {

using Args = std::vector<std::string>;

// Parses `args` and expects a `Cli`. On a `CliExit` it records a failure and returns a default
// `Cli`, so the loop checks the remaining cases instead of throwing from `std::get`.
Cli parse_ok(const Args& args) {
  auto parsed = parse_cli(args);
  // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions that
  // return void.
  EXPECT_TRUE(std::holds_alternative<Cli>(parsed));
  return std::holds_alternative<Cli>(parsed) ? std::get<Cli>(parsed) : Cli{};
}

TEST(Cli, TrailingCommandRules) {
  struct Case {
    Args args;
    std::optional<std::string> policy;
    Args command;
  };
  // A bare `--` or the first word that is not a known option ends option parsing, and everything
  // after it is the command. So `cmd --policy p.json` keeps no policy, and only the first of two
  // `--` is consumed. An empty list yields no policy and no command.
  const Case cases[] = {
      {{"--policy", "p.json", "--", "git", "push", "--force"},
       "p.json",
       {"git", "push", "--force"}},
      {{"--policy", "p.json", "git", "push", "--force"}, "p.json", {"git", "push", "--force"}},
      {{"cmd", "--policy", "p.json"}, std::nullopt, {"cmd", "--policy", "p.json"}},
      {{"--policy", "p.json", "--foo", "bar"}, "p.json", {"--foo", "bar"}},
      {{"-x", "--policy", "p"}, std::nullopt, {"-x", "--policy", "p"}},
      {{"--policy=p.json", "--", "--", "x"}, "p.json", {"--", "x"}},
      {{"--policy", "p", "git-ssh-dial"}, "p", {"git-ssh-dial"}},
      {{"--policy", "p", "x", "--help"}, "p", {"x", "--help"}},
      {{}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const Cli cli = parse_ok(c.args);
    // Each failure message prints the whole argument list, so a failing row can be identified.
    EXPECT_EQ(cli.policy, c.policy) << testing::PrintToString(c.args);
    EXPECT_EQ(cli.command, c.command) << testing::PrintToString(c.args);
  }
}

// Internal flags and options are still accepted by the parser even though help hides them. Both
// the spaced and the `=` forms take values.
TEST(Cli, OptionsAndFlags) {
  const Cli cli = parse_ok({"--run-proxy", "--policy-json", "{}", "--run-socket-forwarder",
                            "--forwarder-socket", "s", "--forwarder-socks-socket", "t",
                            "--forwarder-http-port", "+8080", "--forwarder-socks-port=0",
                            "--run-linux-inner", "--linux-network-mode", "m", "--preflight-only"});
  EXPECT_TRUE(cli.run_proxy);
  EXPECT_EQ(cli.policy_json, "{}");
  EXPECT_TRUE(cli.run_socket_forwarder);
  EXPECT_EQ(cli.forwarder_socket, "s");
  EXPECT_EQ(cli.forwarder_socks_socket, "t");
  // A leading `+` is accepted, so `+8080` reads as 8080, and an explicit port of 0 stands as 0.
  EXPECT_EQ(cli.forwarder_http_port, 8080);
  EXPECT_EQ(cli.forwarder_socks_port, 0);
  EXPECT_TRUE(cli.run_linux_inner);
  EXPECT_EQ(cli.linux_network_mode, "m");
  EXPECT_TRUE(cli.preflight_only);
  EXPECT_TRUE(cli.command.empty());
}

TEST(Cli, ExplainTakesDestinationsUpToTheNextOption) {
  struct Case {
    Args args;
    std::optional<std::string> policy;
    Args explain;
    Args command;
  };
  // `--explain` keeps taking values until the next word beginning with `--`. An unknown option
  // such as `--foo` then starts the command. Once a command word has appeared, a later `--explain`
  // and its values belong to the command.
  const Case cases[] = {
      {{"--policy", "p", "--explain", "a", "b:1", "[::1]:2"}, "p", {"a", "b:1", "[::1]:2"}, {}},
      {{"--explain", "a", "b", "--policy", "p"}, "p", {"a", "b"}, {}},
      {{"--explain=a", "--policy", "p"}, "p", {"a"}, {}},
      {{"--explain", "http://a/x?y", "--", "cmd", "--explain"},
       std::nullopt,
       {"http://a/x?y"},
       {"cmd", "--explain"}},
      {{"--explain", "a", "--foo", "b"}, std::nullopt, {"a"}, {"--foo", "b"}},
      {{"--policy", "p", "cmd", "--explain", "a"}, "p", {}, {"cmd", "--explain", "a"}},
  };
  for (const auto& c : cases) {
    const Cli cli = parse_ok(c.args);
    EXPECT_EQ(cli.policy, c.policy) << testing::PrintToString(c.args);
    EXPECT_EQ(cli.explain, c.explain) << testing::PrintToString(c.args);
    EXPECT_EQ(cli.command, c.command) << testing::PrintToString(c.args);
  }
}

// Every malformed list must yield `CliExit` with status 2. The port cases show that 70000 is over
// range and that hex, negative and empty values are rejected.
TEST(Cli, UsageErrorsExitWithTwo) {
  const Args cases[] = {
      {"--policy"},                                    // option without its value
      {"--policy", "a", "--policy", "b", "x"},         // option given twice
      {"--run-proxy", "--run-proxy"},                  // flag given twice
      {"--run-proxy=true"},                            // flag given a value
      {"--preflight-only=yes", "--policy", "p", "x"},  // flag given a value
      {"--forwarder-http-port", "70000", "--policy", "p", "x"},
      {"--forwarder-http-port", "0x10"},
      {"--forwarder-socks-port", "-1"},
      {"--forwarder-socks-port", ""},
      {"--policy", "p", "--explain"},        // no destination
      {"--explain", "a", "--explain", "b"},  // option given twice
  };
  // Usage messages go to standard error; capturing keeps them out of the test output, and the
  // captured text is discarded at the end.
  testing::internal::CaptureStderr();
  for (const auto& args : cases) {
    const auto parsed = parse_cli(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(parsed)) << testing::PrintToString(args);
    EXPECT_EQ(std::get<CliExit>(parsed).status, 2) << testing::PrintToString(args);
  }
  testing::internal::GetCapturedStderr();
}

TEST(Cli, HelpShowsOnlyPublicOptions) {
  testing::internal::CaptureStdout();
  // `-h` after other options still ends parsing with help and status 0.
  const auto parsed = parse_cli(Args{"--policy", "p", "-h"});
  const std::string help = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<CliExit>(parsed));
  EXPECT_EQ(std::get<CliExit>(parsed).status, 0);
  for (const char* shown :
       {"Sandboxing helper for Quenlith shell-exec", "--policy POLICY", "--preflight-only",
        "--help", "COMMAND", "Command to execute under sandbox (everything after --)",
        "--explain DEST"}) {
    EXPECT_NE(help.find(shown), std::string::npos) << shown;
  }
  // Substrings such as `--forwarder` and `--linux` cover every internal option sharing that
  // prefix.
  for (const char* hidden :
       {"--run-proxy", "--policy-json", "--forwarder", "--linux", "internal"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
}

}  // namespace
}  // namespace tarnel
