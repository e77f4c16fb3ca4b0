/*
 * Checks how untrusted text and policy problems are turned into output a person can read.
 * `printable` and `quoted_text` escape anything that could act on a terminal.
 * `compile_network_policy` errors must read as sentences that name the list and entry, while
 * `display()` still matches the proxy child's own text. `nearest_name` and `unknown_members`
 * suggest the intended member name for a slip. Each test is a table of cases checked in a loop,
 * with the input streamed as context when a case fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/explain.hpp"
#include "policy/policy.hpp"
#include "text/printable.hpp"

namespace tarnel {
namespace {

TEST(Printable, EscapesWhatCouldActOnATerminal) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x07", "\\u001b[2J\\u0007"},
      {"del\x7f", "del\\u007f"},
      {"nel\xc2\x85", "nel\\u0085"},                      // C1 control
      {"\xe2\x80\xaemoc.elpmaxe", "\\u202emoc.elpmaxe"},  // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},   // isolates
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},
      {"caf\xc3\xa9 \xe4\xbe\x8b", "caf\xc3\xa9 \xe4\xbe\x8b"},  // letters stay
      {"bad\xff\xc3", "bad\\xff\\xc3"},                          // not UTF-8
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                       // a surrogate is not UTF-8
      {"back\\slash \"q\"", "back\\\\slash \"q\""},
      {std::string(250, 'a'), std::string(200, 'a') + "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
  }
  // Unlike `printable`, `quoted_text` also escapes the inner double quotes and wraps the result in
  // quotes.
  EXPECT_EQ(quoted_text("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(NetworkPolicyProblem, ReadsAsASentenceNamingListAndEntry) {
  struct Case {
    std::string policy_json;
    std::string readable;
  };
  const Case cases[] = {
      {R"({"allow":["*"]})", R"(allow entry 1 "*": unsupported wildcard pattern)"},
      {R"({"allow":["ok.example","*."]})", R"(allow entry 2 "*.": invalid wildcard pattern)"},
      // The deny list is checked first, as in the proxy child.
      {R"({"allow":["*"],"deny":["ok.example"," "]})", R"(deny entry 2 " ": empty pattern)"},
      {R"({"deny":["ftp://"]})", R"(deny entry 1 "ftp://": empty domain pattern)"},
      {R"({"allow":["\u001b[31m*\n"]})",
       R"(allow entry 1 "\u001b[31m*\n": unsupported wildcard pattern)"},
      {R"({"version":2})", R"("version" is 2; only version 1 is known)"},
      {R"({"default":"Allow"})",
       "member \"default\": unknown variant `Allow`, expected one of `allow`, `deny`"},
      {R"({"default":"\u202eAllow"})",
       "member \"default\": unknown variant `\\u202eAllow`, expected one of `allow`, `deny`"},
      {R"({"allow":"example.com"})",
       R"(member "allow": invalid type: string "example.com", expected an array of strings)"},
      {R"({"deny":["a",["b"]]})", "deny entry 2: invalid type: array, expected a string"},
      {R"({"allow":[1]})", "allow entry 1: invalid type: integer `1`, expected a string"},
      {R"({"logging":{"logFormat":"json"}})",
       "member \"logging.logFormat\": unknown variant `json`, expected `jsonl`"},
      {R"({"version":-1})",
       "member \"version\": invalid value: integer `-1`, expected an integer from 0 to "
       "4294967295"},
      {R"([])", "invalid type: array, expected an object"},
  };
  for (const auto& c : cases) {
    const auto compiled = compile_network_policy(c.policy_json);
    ASSERT_FALSE(compiled) << c.policy_json;
    EXPECT_EQ(compiled.error().readable(), "invalid network policy: " + c.readable)
        << c.policy_json;
    // The proxy child's own text of the same problem is unchanged.
    const auto child = parse_network_policy(c.policy_json).and_then(validate_network_policy);
    ASSERT_FALSE(child);
    EXPECT_EQ(compiled.error().display(), child.error()) << c.policy_json;
  }
}

TEST(CompileNetworkPolicy, DecidesWithTheEntriesAsWritten) {
  const auto compiled = compile_network_policy(
      R"({"allow":["HTTPS://Localhost:443/x","127.0.0.0/8"],"deny":["*.bad.example"]})");
  ASSERT_TRUE(compiled) << compiled.error().readable();
  EXPECT_EQ(compiled->validated.allow, (std::vector<std::string>{"localhost", "127.0.0.0/8"}));
  EXPECT_EQ(compiled->written.allow[0], "HTTPS://Localhost:443/x");
  const auto decision = compiled->matcher.evaluate("a.bad.example", {});
  EXPECT_TRUE(decision.denied);
  EXPECT_EQ(decision.matched_rule, "*.bad.example");
}

// Only case differences and single-letter slips (missing, doubled or swapped) get a suggestion.
// Anything else, including an empty name and a 100-character name, gets an empty string.
TEST(NearestName, SuggestsOnlyLikelySlips) {
  const std::vector<std::string_view> known = {"version", "default", "allow", "deny", "logging"};
  const std::pair<std::string, std::string> cases[] = {
      {"Allow", "allow"},
      {"ALLOW", "allow"},
      {"alow", "allow"},
      {"allwo", "allow"},
      {"Deny", "deny"},
      {"denny", "deny"},
      {"defualt", "default"},
      {"Default", "default"},
      {"logs", ""},
      {"deep", ""},
      {"block", ""},
      {"allowlist", ""},
      {"", ""},
      {std::string(100, 'a'), ""},
  };
  for (const auto& [name, nearest] : cases) {
    EXPECT_EQ(nearest_name(name, known), nearest) << name;
  }
}

TEST(UnknownMembers, EveryRecordChecksItsOwnNames) {
  // Members that belong to their record, such as "cwd", "ignoreMapping", "networkPolicyStrict" and
  // "deny", are not reported. A sandbox record is named by its "type" value.
  const auto unknown = unknown_members(R"({
    "sandbox": {"type": "workspace_readonly", "cwd": "/w", "networkaccess": true,
                "disableTmpWrite": true, "ignoreMapping": {"any": ["name"]}},
    "networkPolicyStrict": false, "NetworkPolicy": 1,
    "networkPolicy": {"Allow": ["x"], "deny": [], "logging": {"decisionLogpath": "p"}}})");
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& member : unknown) found.emplace_back(member.record, member.name);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"the policy file", "NetworkPolicy"},
      {"the \"workspace_readonly\" sandbox", "disableTmpWrite"},
      {"the \"workspace_readonly\" sandbox", "networkaccess"},
      {"the network policy", "Allow"},
      {"the network policy's \"logging\"", "decisionLogpath"},
  };
  EXPECT_EQ(found, expected);
  ASSERT_EQ(unknown.size(), expected.size());
  // Each unknown member carries the known names of its own record, so the suggestion comes from
  // that record's spelling, not the top level's.
  EXPECT_EQ(nearest_name(unknown[2].name, unknown[2].known), "networkAccess");
  EXPECT_EQ(nearest_name(unknown[4].name, unknown[4].known), "decisionLogPath");
}

}  // namespace
}  // namespace tarnel
