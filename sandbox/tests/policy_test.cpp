/*
 * Exercises how a policy file's text becomes a `Policy`, and how its network policy travels on as
 * JSON. `read_policy_file` picks the sandbox variant from the "type" tag wherever the tag stands,
 * skips members it does not know, and reports each failure with a line and column.
 * `decision_log_path` pulls one string straight out of the text. `network_policy_json`
 * re-serializes the network policy for the proxy child. There, `parse_network_policy` and then
 * `validate_network_policy` turn that text into a checked policy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "policy/policy.hpp"

namespace tarnel {
namespace {

using nlohmann::json;

// Gives `depth` opening brackets and then `depth` closing ones, so nested_arrays(2) is "[[]]".
std::string nested_arrays(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// A policy file whose "networkPolicy" holds arrays nested so that the deepest is at `depth`.
std::string policy_with_depth(int depth) {
  // The outer object is level 1, so `depth - 1` arrays put the deepest one at `depth`. For
  // example, policy_with_depth(3) ends in "[[]]" at levels 2 and 3.
  return R"({"sandbox":{"type":"insecure_none"},"networkPolicy":)" + nested_arrays(depth - 1) + "}";
}

// A bare insecure_none sandbox has no network policy, takes `network_policy_strict` as true, and
// counts as having network access.
TEST(ReadPolicyFile, InsecureNoneAlone) {
  const auto policy = read_policy_file(R"({"sandbox":{"type":"insecure_none"}})");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_TRUE(std::holds_alternative<InsecureNone>(policy->sandbox));
  EXPECT_FALSE(policy->network_policy);
  EXPECT_TRUE(policy->network_policy_strict);
  EXPECT_TRUE(network_access(policy->sandbox));
}

// An explicit null network policy reads as absent. An explicit false strictness overrides the true
// default, and the read boundary defaults to `system`.
TEST(ReadPolicyFile, ReadonlyDefaults) {
  const auto policy = read_policy_file(
      R"({"sandbox":{"type":"workspace_readonly","cwd":"C:\\w"},"networkPolicy":null,)"
      R"("networkPolicyStrict":false})");
  ASSERT_TRUE(policy) << policy.error();
  const auto& sandbox = std::get<WorkspaceReadonly>(policy->sandbox);
  EXPECT_EQ(sandbox.cwd, "C:\\w");
  EXPECT_EQ(sandbox.read_boundary, ReadBoundary::system);
  EXPECT_TRUE(sandbox.hardcoded_read_paths.empty());
  EXPECT_FALSE(sandbox.additional_readonly_paths);
  EXPECT_FALSE(sandbox.ignore_mapping);
  EXPECT_FALSE(sandbox.network_access);
  EXPECT_FALSE(network_access(policy->sandbox));
  EXPECT_FALSE(policy->network_policy);
  EXPECT_FALSE(policy->network_policy_strict);
}

// Every member of the read-write variant, most of them before the tag, with unknown members
// (one of the read-only variant's, one of no variant's, one nested) at every level.
TEST(ReadPolicyFile, ReadwriteWithTagLastAndUnknownMembers) {
  // The duplicate "a" inside "extra" is accepted because it lies within a skipped value. The
  // "type" nested there does not choose the variant either.
  const auto policy = read_policy_file(R"({
    "version": 3,
    "sandbox": {
      "cwd": "/w",
      "readBoundary": "workspace",
      "hardcodedReadPaths": ["/a", "/b"],
      "additionalReadwritePaths": [],
      "additionalReadonlyPaths": {"x": ["/x1", "/x2"], "y": []},
      "networkAccess": true,
      "extra": {"deep": [1, {"a": 1, "a": 2}], "type": "insecure_none"},
      "disableTmpWrite": true,
      "blockGitWrites": true,
      "ignoreMapping": null,
      "type": "workspace_readwrite"
    },
    "networkPolicyStrict": true
  })");
  ASSERT_TRUE(policy) << policy.error();
  const auto& sandbox = std::get<WorkspaceReadwrite>(policy->sandbox);
  EXPECT_EQ(sandbox.cwd, "/w");
  EXPECT_EQ(sandbox.read_boundary, ReadBoundary::workspace);
  EXPECT_EQ(sandbox.hardcoded_read_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(sandbox.additional_readwrite_paths.empty());
  EXPECT_EQ(sandbox.additional_readonly_paths, (PathMap{{"x", {"/x1", "/x2"}}, {"y", {}}}));
  EXPECT_TRUE(sandbox.network_access);
  EXPECT_TRUE(sandbox.disable_tmp_write);
  EXPECT_TRUE(sandbox.block_git_writes);
  // A null ignoreMapping reads as absent, the same as leaving it out.
  EXPECT_FALSE(sandbox.ignore_mapping);
  EXPECT_TRUE(network_access(policy->sandbox));
}

// Under workspace_readonly, the read-write variant's members are skipped whatever their type, even
// when they appear before the tag.
TEST(ReadPolicyFile, SkipsMembersOfTheOtherVariant) {
  const auto policy = read_policy_file(
      R"({"sandbox":{"disableTmpWrite":"not even a boolean","type":"workspace_readonly",)"
      R"("cwd":"/w","blockGitWrites":[{}],"ignoreMapping":{"k":["v"]}}})");
  ASSERT_TRUE(policy) << policy.error();
  const auto& sandbox = std::get<WorkspaceReadonly>(policy->sandbox);
  EXPECT_EQ(sandbox.ignore_mapping, (PathMap{{"k", {"v"}}}));
}

// An insecure_none sandbox ignores workspace members with the wrong types, both before and after
// its tag.
TEST(ReadPolicyFile, InsecureNoneSkipsWorkspaceMembers) {
  const auto policy =
      read_policy_file(R"({"sandbox":{"cwd":7,"type":"insecure_none","networkAccess":"no"}})");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_TRUE(std::holds_alternative<InsecureNone>(policy->sandbox));
}

TEST(ReadPolicyFile, NestingUpTo127Levels) {
  EXPECT_TRUE(read_policy_file(policy_with_depth(127)));
  // The prefix before the arrays is 52 characters, so the 127 brackets fill columns 53 to 179. The
  // last of them would open level 128, and the error is placed there.
  EXPECT_EQ(read_policy_file(policy_with_depth(128)).error(),
            "recursion limit exceeded at line 1 column 179");
  // The limit holds inside skipped members too, and inside the sandbox before its tag.
  const std::string skipped =
      R"({"sandbox":{"type":"insecure_none"},"x":)" + nested_arrays(127) + "}";
  // Here the prefix is 40 characters, so the 127th bracket, which would open level 128, falls at
  // column 167.
  EXPECT_EQ(read_policy_file(skipped).error(), "recursion limit exceeded at line 1 column 167");
  // The outer object and the sandbox take levels 1 and 2, so `arrays` brackets reach level arrays
  // + 2. With 125 brackets the deepest is level 127. With 126, the last bracket sits at column 16
  // + 126 = 142 and would open level 128.
  const auto pending = [](int arrays) {
    return R"({"sandbox":{"x":)" + nested_arrays(arrays) +
           R"(,"type":"workspace_readonly","cwd":"/"}})";
  };
  EXPECT_TRUE(read_policy_file(pending(125))) << read_policy_file(pending(125)).error();
  EXPECT_EQ(read_policy_file(pending(126)).error(),
            "recursion limit exceeded at line 1 column 142");
}

TEST(ReadPolicyFile, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns are 1-based and point at the character where the reader stopped. For example, in the
  // duplicate `sandbox` case the second key ends at column 45, and in the NUL case the NUL sits at
  // column 37, just past the 36-character document.
  const Case cases[] = {
      // Missing members, reported at the end of their object.
      {R"({})", "missing field `sandbox` at line 1 column 2"},
      {R"({"sandbox":{}})", "missing field `type` at line 1 column 13"},
      {R"({"sandbox":{"type":"workspace_readwrite"}})", "missing field `cwd` at line 1 column 41"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":null}})",
       "invalid type: null, expected a string at line 1 column 50"},
      // Names and tags are case-sensitive.
      {R"({"sandbox":{"type":"Insecure_none"}})",
       "unknown variant `Insecure_none`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 1 column 34"},
      {R"({"Sandbox":{"type":"insecure_none"}})", "missing field `sandbox` at line 1 column 36"},
      {R"({"sandbox":{"type":7}})",
       "invalid type: integer `7`, expected one of `insecure_none`, `workspace_readwrite`, "
       "`workspace_readonly` at line 1 column 20"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","readBoundary":"System"}})",
       "unknown variant `System`, expected one of `system`, `workspace` at line 1 column 73"},
      // Duplicates: of a member, of the tag, of a member read before the tag, of an unknown
      // member, of a path map entry.
      {R"({"sandbox":{"type":"insecure_none"},"sandbox":{"type":"insecure_none"}})",
       "duplicate field `sandbox` at line 1 column 45"},
      {R"({"sandbox":{"type":"insecure_none","type":"insecure_none"}})",
       "duplicate field `type` at line 1 column 41"},
      {R"({"sandbox":{"cwd":"a","cwd":"b","type":"workspace_readonly"}})",
       "duplicate field `cwd` at line 1 column 27"},
      {R"({"sandbox":{"cwd":"a","type":"workspace_readonly","cwd":"b"}})",
       "duplicate field `cwd` at line 1 column 55"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"a","cwd":"b"}})",
       "duplicate field `cwd` at line 1 column 55"},
      {R"({"x":1,"sandbox":{"type":"insecure_none"},"x":2})",
       "duplicate field `x` at line 1 column 45"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","ignoreMapping":{"k":[],"k":[]}}})",
       "duplicate field `k` at line 1 column 77"},
      // Wrong types, at the value; a member read before the tag at its own place.
      {R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":"false"})",
       "invalid type: string \"false\", expected a boolean at line 1 column 65"},
      {R"({"sandbox":{"type":"insecure_none"},"networkPolicyStrict":null})",
       "invalid type: null, expected a boolean at line 1 column 62"},
      {"{\"sandbox\":{\"cwd\":1.5,\n\"type\":\"workspace_readonly\"}}",
       "invalid type: floating point `1.5`, expected a string at line 1 column 21"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","hardcodedReadPaths":["a",true]}})",
       "invalid type: boolean `true`, expected a string at line 1 column 80"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","hardcodedReadPaths":null}})",
       "invalid type: null, expected an array of strings at line 1 column 75"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","hardcodedReadPaths":{}}})",
       "invalid type: object, expected an array of strings at line 1 column 72"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","ignoreMapping":["a"]}})",
       "invalid type: array, expected an object of arrays of strings, or null at line 1 column 67"},
      {R"({"sandbox":{"type":"workspace_readonly","cwd":"/","ignoreMapping":{"k":"v"}}})",
       "invalid type: string \"v\", expected an array of strings at line 1 column 74"},
      {R"({"sandbox":[]})", "invalid type: array, expected an object at line 1 column 12"},
      {R"({"sandbox":"insecure_none"})",
       "invalid type: string \"insecure_none\", expected an object at line 1 column 26"},
      {R"([{"sandbox":{"type":"insecure_none"}}])",
       "invalid type: array, expected an object at line 1 column 1"},
      {R"(17)", "invalid type: integer `17`, expected an object at line 1 column 2"},
      // Text around the document.
      {R"({"sandbox":{"type":"insecure_none"}} x)", "trailing characters at line 1 column 38"},
      {std::string(R"({"sandbox":{"type":"insecure_none"}})") + '\0',
       "trailing characters at line 1 column 37"},
      {"\n\n{\"sandbox\":{\"type\":\"insecure_none\"}}\n{}",
       "trailing characters at line 4 column 1"},
      {"\xEF\xBB\xBF{\"sandbox\":{\"type\":\"insecure_none\"}}",
       "byte order mark not allowed at line 1 column 1"},
      // Syntax, described by the JSON reader, placed by character (the é is one column).
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {R"({"sandbox")",
       "syntax error while parsing object separator - unexpected end of input; expected ':' at "
       "line 1 column 11"},
      {"{\n  \"sandbox\": {\"type\": \"insecure_none\"},\n  \"é\": tru\n}",
       "syntax error while parsing value - invalid literal at line 3 column 11"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"a\":\"x\ny\"}",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n at line 1 column 43"},
      {"{\"sandbox\":{\"type\":\"insecure_none\"},\"a\":\"\xFF\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column "
       "42"},
      {R"({"sandbox":{"type":"insecure_none"},"a":[1,]})",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line "
       "1 column 44"},
      {R"({"sandbox":{"type":"insecure_none"},"a":1e999})",
       "number overflow parsing '1e999' at line 1 column 45"},
  };
  // Every case must fail, with its message matching exactly, position included.
  for (const auto& c : cases) {
    const auto policy = read_policy_file(c.text);
    ASSERT_FALSE(policy) << c.text;
    EXPECT_EQ(policy.error(), c.message) << c.text;
  }
}

// Only a string at networkPolicy.logging.decisionLogPath counts. A number, a null, a missing key
// or a wrong shape on the way gives nullopt.
TEST(DecisionLogPath, FindsOnlyAStringAtItsPlace) {
  struct Case {
    std::string network_policy;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {R"({"logging":{"decisionLogPath":"C:\\logs\\d.jsonl"}})", "C:\\logs\\d.jsonl"},
      // The lookup does not check the network policy: the proxy child rejects these later.
      {R"({"logging":{"decisionLogPath":"d.jsonl","logFormat":"xml"},"version":2})", "d.jsonl"},
      {R"({"logging":{"decisionLogPath":7}})", std::nullopt},
      {R"({"logging":{"decisionLogPath":null}})", std::nullopt},
      {R"({"logging":{}})", std::nullopt},
      {R"({"logging":["decisionLogPath"]})", std::nullopt},
      {R"({"allow":[]})", std::nullopt},
      {R"("logging")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text =
        R"({"sandbox":{"type":"insecure_none"},"networkPolicy":)" + c.network_policy + "}";
    EXPECT_EQ(decision_log_path(text), c.path) << text;
  }
  // No sandbox is needed. The path is found in text that `read_policy_file` would reject.
  EXPECT_EQ(decision_log_path(R"({"networkPolicy":{"logging":{"decisionLogPath":"p"}}})"), "p");
  // Text cut off partway, and empty text, both yield nullopt rather than an error.
  EXPECT_EQ(decision_log_path("{\"networkPolicy\":"), std::nullopt);
  EXPECT_EQ(decision_log_path(""), std::nullopt);
}

// Keys come out sorted with no whitespace. For the repeated "default" and "z", the later value is
// kept. Control characters stay escaped, while the é is written as is.
TEST(NetworkPolicyJson, CompactSortedLastDuplicateWins) {
  const auto policy = read_policy_file(R"({
    "sandbox": {"type": "insecure_none"},
    "networkPolicy": {
      "deny": ["a.example"],
      "allow": ["*.b.example", "c.example"],
      "default": "allow",
      "logging": {"z": 1, "a": [true, false, null], "z": {"y": 2, "x": 1}},
      "default": "deny",
      "text": "quote \" backslash \\ tab \t nl \n ctl \u0001 é"
    }
  })");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(network_policy_json(*policy),
            R"({"allow":["*.b.example","c.example"],"default":"deny","deny":["a.example"],)"
            R"("logging":{"a":[true,false,null],"z":{"x":1,"y":2}},)"
            R"("text":"quote \" backslash \\ tab \t nl \n ctl \u0001 é"})");
}

// Each element is compared with the input by kind and by value, so integers beyond the signed
// 64-bit range and floating point values keep their exact form.
TEST(NetworkPolicyJson, NumbersReadBackAsTheSameValues) {
  const std::string numbers =
      "[0,1,18446744073709551615,-1,-9223372036854775808,-9223372036854775809,18446744073709551616,"
      "1.0,1e2,-0,-0.0,0.1,1.5e300,2.2250738585072014e-308,1E-7]";
  const auto policy =
      read_policy_file(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":)" + numbers + "}");
  ASSERT_TRUE(policy) << policy.error();
  const auto text = network_policy_json(*policy);
  ASSERT_TRUE(text);
  const auto original = json::parse(numbers);
  const auto again = json::parse(*text);
  ASSERT_EQ(again.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    // Same kind (unsigned, signed or floating point) and the same value, bit for bit.
    const bool negative_zero = i == 9;  // "-0" stays signed, as a floating point zero
    if (!negative_zero) {
      EXPECT_EQ(again[i].type(), original[i].type()) << i;
    }
    // The re-parsed element must print the same as the stored network policy's element, so the
    // written text loses nothing.
    EXPECT_EQ(again[i].dump(), (*policy->network_policy)[i].dump()) << i;
    if (original[i].is_number_float()) {
      EXPECT_EQ(again[i].get<double>(), original[i].get<double>()) << i;
      EXPECT_EQ(std::signbit(again[i].get<double>()), std::signbit(original[i].get<double>())) << i;
    }
  }
  EXPECT_TRUE(std::signbit(again[9].get<double>()));
  // The extremes of both integer kinds come back as integers, not as floating point.
  EXPECT_EQ(again[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(again[4].get<std::int64_t>(), INT64_MIN);
}

// With no network policy there is no text to hand on. A scalar passes through unchecked, since
// `network_policy_json` does not validate.
TEST(NetworkPolicyJson, NoneWithoutNetworkPolicy) {
  const auto policy = read_policy_file(R"({"sandbox":{"type":"insecure_none"}})");
  ASSERT_TRUE(policy);
  EXPECT_EQ(network_policy_json(*policy), std::nullopt);
  const auto scalar = read_policy_file(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":5})");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(network_policy_json(*scalar), "5");
}

// An empty object takes version 1, a deny default, empty lists, no decision log path and the jsonl
// format, and it passes validation.
TEST(ParseNetworkPolicy, EmptyObjectTakesTheDefaultsAndValidates) {
  const auto policy = parse_network_policy("{}").and_then(validate_network_policy);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->version, 1u);
  EXPECT_EQ(policy->default_action, DefaultAction::deny);
  EXPECT_TRUE(policy->allow.empty());
  EXPECT_TRUE(policy->deny.empty());
  EXPECT_FALSE(policy->logging.decision_log_path);
  EXPECT_EQ(policy->logging.log_format, LogFormat::jsonl);
}

// The unknown "future" member is skipped. The version accepts the full unsigned 32-bit range, and
// 4294967295 is its top.
TEST(ParseNetworkPolicy, AllMembers) {
  const auto policy = parse_network_policy(
      R"({"allow":["a","b"],"default":"allow","deny":["c"],"future":{"x":[1]},)"
      R"("logging":{"decisionLogPath":"/tmp/d.jsonl","logFormat":"jsonl"},"version":4294967295})");
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->version, 4294967295u);
  EXPECT_EQ(policy->default_action, DefaultAction::allow);
  EXPECT_EQ(policy->allow, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(policy->deny, (std::vector<std::string>{"c"}));
  EXPECT_EQ(policy->logging.decision_log_path, "/tmp/d.jsonl");
}

// Each message is wrapped as "policy parse error (...)". Note that "1e0" and "-0" are reported as
// floating point values, not integers.
TEST(ParseNetworkPolicy, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"version":-1})",
       "invalid value: integer `-1`, expected an integer from 0 to 4294967295 at line 1 column 13"},
      {R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected an integer from 0 to 4294967295 at line 1 "
       "column 21"},
      {R"({"version":1.0})",
       "invalid type: floating point `1.0`, expected an integer from 0 to 4294967295 at line 1 "
       "column 14"},
      {R"({"version":1e0})",
       "invalid type: floating point `1.0`, expected an integer from 0 to 4294967295 at line 1 "
       "column 14"},
      {R"({"version":-0})",
       "invalid type: floating point `-0.0`, expected an integer from 0 to 4294967295 at line 1 "
       "column 13"},
      {R"({"version":"1"})",
       "invalid type: string \"1\", expected an integer from 0 to 4294967295 at line 1 column 14"},
      {R"({"default":"Allow"})",
       "unknown variant `Allow`, expected one of `allow`, `deny` at line 1 column 18"},
      {R"({"allow":null})", "invalid type: null, expected an array of strings at line 1 column 13"},
      {R"({"deny":["a",["b"]]})", "invalid type: array, expected a string at line 1 column 14"},
      {R"({"logging":null})", "invalid type: null, expected an object at line 1 column 15"},
      {R"({"logging":{"decisionLogPath":7}})",
       "invalid type: integer `7`, expected a string or null at line 1 column 31"},
      {R"({"logging":{"logFormat":"json"}})",
       "unknown variant `json`, expected `jsonl` at line 1 column 30"},
      {R"({"allow":[],"allow":[]})", "duplicate field `allow` at line 1 column 19"},
      {R"({"logging":{"logFormat":"jsonl","logFormat":"jsonl"}})",
       "duplicate field `logFormat` at line 1 column 43"},
      {R"([])", "invalid type: array, expected an object at line 1 column 1"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({"allow":["a"])",
       "syntax error while parsing object - unexpected end of input; expected '}' at line 1 "
       "column 15"},
  };
  // Every case must fail, with the wrapped message matching exactly.
  for (const auto& c : cases) {
    const auto policy = parse_network_policy(c.text);
    ASSERT_FALSE(policy) << c.text;
    EXPECT_EQ(policy.error(), "policy parse error (" + c.message + ")") << c.text;
  }
}

// Validation lowercases each entry and strips the scheme, port, path and trailing dot. Entries
// keep their order, and duplicates stay, as "example.com" appears twice.
TEST(ValidateNetworkPolicy, NormalizesBothListsInOrder) {
  auto policy = parse_network_policy(
      R"({"allow":["HTTPS://Example.COM:443/path","*.Example.org","example.com"],)"
      R"("deny":["10.0.0.0/8","Bad.Example."]})");
  ASSERT_TRUE(policy) << policy.error();
  const auto valid = validate_network_policy(*policy);
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->allow,
            (std::vector<std::string>{"example.com", "*.example.org", "example.com"}));
  ASSERT_EQ(valid->deny.size(), 2u);
  // The address range is compared with `parse_pattern`'s own text, so this test does not fix that
  // normalized form.
  EXPECT_EQ(valid->deny[0], parse_pattern("10.0.0.0/8")->text);
  EXPECT_EQ(valid->deny[1], "bad.example");
}

// The expected reasons are built from `parse_pattern`'s error display, so they follow whatever
// wording it uses.
TEST(ValidateNetworkPolicy, Errors) {
  const auto empty = parse_pattern(" ");
  ASSERT_FALSE(empty);
  const auto bad_wildcard = parse_pattern("a.*.example");
  ASSERT_FALSE(bad_wildcard);
  struct Case {
    std::string text;
    std::string reason;
  };
  // The version is checked before any list, so version 0 wins over a bad deny entry. The deny list
  // is checked before the allow list.
  const Case cases[] = {
      {R"({"version":2})", "unsupported policy version 2"},
      {R"({"version":0,"deny":[" "]})", "unsupported policy version 0"},
      // The deny list is checked first, wherever the members stand.
      {R"({"allow":["a.*.example"],"deny":["ok.example"," "]})",
       "deny invalid: " + empty.error().display()},
      {R"({"allow":["ok.example","a.*.example"]})",
       "allow invalid: " + bad_wildcard.error().display()},
  };
  // Each text must parse but then fail validation, with the reason wrapped as "policy validation
  // error (...)".
  for (const auto& c : cases) {
    const auto policy = parse_network_policy(c.text);
    ASSERT_TRUE(policy) << c.text << ": " << policy.error();
    const auto valid = validate_network_policy(*policy);
    ASSERT_FALSE(valid) << c.text;
    EXPECT_EQ(valid.error(), "policy validation error (" + c.reason + ")") << c.text;
  }
}

// The normal mode's text reaches the proxy child intact, in sorted order.
TEST(NetworkPolicyJson, ReadsBackInTheProxyChild) {
  // The members are given out of order, to show that sorting puts "allow" first.
  const auto file = read_policy_file(R"({"sandbox":{"type":"insecure_none"},"networkPolicy":{
      "deny":["d.example"],"allow":["a.example"],"default":"allow","version":1,
      "logging":{"decisionLogPath":"x.jsonl"}}})");
  ASSERT_TRUE(file) << file.error();
  const auto text = network_policy_json(*file);
  ASSERT_TRUE(text);
  // Sorted output makes the text start with "allow", so this prefix is found at offset 0.
  EXPECT_EQ(text->find(R"({"allow":["a.example"],"default":"allow","deny":["d.example"],)"), 0u);
  // The child's parser reads the re-serialized text back to the same default, lists and log path.
  const auto policy = parse_network_policy(*text);
  ASSERT_TRUE(policy) << policy.error();
  EXPECT_EQ(policy->default_action, DefaultAction::allow);
  EXPECT_EQ(policy->allow, std::vector<std::string>{"a.example"});
  EXPECT_EQ(policy->deny, std::vector<std::string>{"d.example"});
  EXPECT_EQ(policy->logging.decision_log_path, "x.jsonl");
}

}  // namespace
}  // namespace tarnel
