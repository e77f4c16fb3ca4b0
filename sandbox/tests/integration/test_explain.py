"""The explain mode of the real binary: what a run would do with a policy and with destinations.

Only literal addresses, "localhost" and names that fail before any query ("x..example.test" has an
empty label) are looked up.
"""
import json
import os
import re
import shutil
import tempfile
import unittest

from harness import run_sandbox

# Linux and Wine differ in whether localhost also has ::1.
LOCALHOST = "{localhost}"
LOCALHOST_ADDRESSES = r"127\.0\.0\.1(?: ::1)?"
NO_PROXY_NOTE = "; the command's NO_PROXY names it, so most clients connect to it directly"


def matches(expected, actual):
    pattern = re.escape(expected).replace(re.escape(LOCALHOST), LOCALHOST_ADDRESSES)
    return re.fullmatch(pattern, actual) is not None


class Explain(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-explain-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items() if k.upper() != "SBX_DEBUG"}

    def write_policy(self, document, name="policy.json"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(document if isinstance(document, str) else json.dumps(document))
        return path

    def explain(self, document, *destinations):
        path = self.write_policy(document)
        result = run_sandbox("--policy", path, "--explain", *destinations, env=self.env)
        return path, result

    def check_lines(self, actual, expected):
        self.assertEqual(len(actual), len(expected), "\n".join(actual))
        for got, want in zip(actual, expected):
            self.assertTrue(matches(want, got), f"\n got: {got}\nwant: {want}")

    def test_policies_and_destinations(self):
        workspace = {"type": "workspace_readwrite", "cwd": self.dir, "networkAccess": True}
        cases = [
            # policy file, destinations, exit status, standard output lines, standard error
            ({"sandbox": workspace, "networkPolicy": {
                "allow": ["localhost", "127.0.0.0/8", "a.example.test"],
                "deny": ["127.0.0.3", "*.example.test"], "Allow": []}},
             ["127.0.0.2:8080", "[::1]:443", "127.0.0.3", "http://LOCALHOST:8080/x",
              "ftp://127.0.0.2/file", "https://x..example.test/", "exa mple.test",
              "\x1b[31mred", "::1"],
             0,
             ['network mode: Proxy: "networkAccess" is true, and a "networkPolicy" is given; '
              'the proxy decides every connection',
              'if the proxy cannot start: Deny, because "networkPolicyStrict" is not given '
              '(default true)',
              'warning: the network policy has no member "Allow"; it is ignored; '
              'did you mean "allow"?',
              'default: deny ("default" is not given); 2 deny and 3 allow entries',
              'warning: allow entry 3 "a.example.test" can never match: deny entry 2 '
              '"*.example.test" is checked first and denies everything it names',
              '127.0.0.2:8080: allow, reason allow_list (on the allow list), rule "127.0.0.0/8" '
              '(allow entry 2), addresses 127.0.0.2',
              '[::1]:443: deny, reason allow_list (not on the allow list), no rule, addresses ::1'
              + NO_PROXY_NOTE,
              '127.0.0.3 (127.0.0.3:443): deny, reason deny_list (on the deny list), '
              'rule "127.0.0.3" (deny entry 1), addresses 127.0.0.3',
              'http://LOCALHOST:8080/x (LOCALHOST:8080): allow, reason allow_list (on the allow '
              'list), rule "localhost" (allow entry 1), addresses ' + LOCALHOST + NO_PROXY_NOTE,
              'ftp://127.0.0.2/file (127.0.0.2:80): deny, reason unsupported_protocol (the '
              'proxy forwards no "ftp" requests), no rule, addresses not looked up',
              'https://x..example.test/ (x..example.test:443): deny, reason deny_list (on the '
              'deny list), rule "*.example.test" (deny entry 2), addresses none',
              'exa mple.test: deny, reason unreadable destination (invalid uri character), '
              'no rule, addresses not looked up',
              '\\u001b[31mred: deny, reason unreadable destination (invalid uri character), '
              'no rule, addresses not looked up',
              '::1 ([::1]:443): deny, reason allow_list (not on the allow list), no rule, '
              'addresses ::1' + NO_PROXY_NOTE],
             b""),
            ({"sandbox": {"type": "insecure_none"}, "networkPolicyStrict": False,
              "networkPolicy": {"default": "allow",
                                "allow": ["*.example.test", "*.a.example.test", "127.0.0.0/8",
                                          "127.0.0.0/16", "localhost"],
                                "deny": ["10.0.0.0/8", "10.0.0.0/8", "LOCALHOST."]}},
             ["10.1.2.3:22", "localhost:80"],
             0,
             ['network mode: Proxy: the sandbox "type" is "insecure_none", which leaves the '
              'network on, and a "networkPolicy" is given; the proxy decides every connection',
              'if the proxy cannot start: Direct, because "networkPolicyStrict" is false',
              'default: allow; 3 deny and 5 allow entries',
              'warning: "default" "allow" has no effect: the allow list is not empty, so '
              'whatever it does not name is denied',
              'warning: deny entry 2 "10.0.0.0/8" never decides: deny entry 1 "10.0.0.0/8" '
              'comes before it and covers it',
              'warning: allow entry 2 "*.a.example.test" never decides: allow entry 1 '
              '"*.example.test" comes before it and covers it',
              'warning: allow entry 4 "127.0.0.0/16" never decides: allow entry 3 '
              '"127.0.0.0/8" comes before it and covers it',
              'warning: allow entry 5 "localhost" can never match: deny entry 3 "LOCALHOST." '
              'is checked first and denies everything it names',
              '10.1.2.3:22: deny, reason deny_list (on the deny list), rule "10.0.0.0/8" '
              '(deny entry 1), addresses 10.1.2.3',
              'localhost:80: deny, reason deny_list (on the deny list), rule "localhost" '
              '(deny entry 3), addresses ' + LOCALHOST + NO_PROXY_NOTE],
             b""),
            # Only what a deny entry covers whole is overruled: a wildcard stops at a dot, a
            # network covers only networks inside it.
            ({"sandbox": {"type": "insecure_none"}, "networkPolicy": {
                "deny": ["*.example.test", "10.0.0.0/8", "::1"],
                "allow": ["badexample.test", "10.2.0.0/16", "10.0.0.0/7", "::1",
                          "*.Example.Test"]}},
             ["11.2.3.4"],
             0,
             ['network mode: Proxy: the sandbox "type" is "insecure_none", which leaves the '
              'network on, and a "networkPolicy" is given; the proxy decides every connection',
              'if the proxy cannot start: Deny, because "networkPolicyStrict" is not given '
              '(default true)',
              'default: deny ("default" is not given); 3 deny and 5 allow entries',
              'warning: allow entry 2 "10.2.0.0/16" can never match: deny entry 2 "10.0.0.0/8" '
              'is checked first and denies everything it names',
              'warning: allow entry 4 "::1" can never match: deny entry 3 "::1" is checked '
              'first and denies everything it names',
              'warning: allow entry 5 "*.Example.Test" can never match: deny entry 1 '
              '"*.example.test" is checked first and denies everything it names',
              '11.2.3.4 (11.2.3.4:443): allow, reason allow_list (on the allow list), rule '
              '"10.0.0.0/7" (allow entry 3), addresses 11.2.3.4'],
             b""),
            ({"sandbox": {"type": "workspace_readonly", "cwd": self.dir},
              "networkPolicy": {"default": "allow"}, "networkPolicyStrict": True},
             ["127.0.0.2"],
             0,
             ['network mode: Deny: "networkAccess" is not given (default false)',
              'warning: the "networkPolicy" is not used, because network access is off',
              'default: allow; 0 deny and 0 allow entries',
              '127.0.0.2 (127.0.0.2:443): deny, reason network mode Deny (every connection '
              'fails), no rule, addresses 127.0.0.2'],
             b""),
            ({"sandbox": {"type": "insecure_none"}, "sandbx": {}},
             ["127.0.0.2:1"],
             0,
             ['network mode: Direct: the sandbox "type" is "insecure_none", which leaves the '
              'network on, and no "networkPolicy" is given; the network is not filtered',
              'warning: the policy file has no member "sandbx"; it is ignored; did you mean '
              '"sandbox"?',
              '127.0.0.2:1: allow, reason network mode Direct (not filtered), no rule, '
              'addresses 127.0.0.2'],
             b""),
            # An invalid network policy: the run would fall back by the strict flag.
            ({"sandbox": workspace, "networkPolicy": {"allow": ["*"]}},
             ["127.0.0.2"],
             1,
             ['network mode: Deny: the "networkPolicy" is invalid, so the proxy cannot start, '
              'and "networkPolicyStrict" is not given (default true)',
              '127.0.0.2 (127.0.0.2:443): deny, reason network mode Deny (every connection '
              'fails), no rule, addresses 127.0.0.2'],
             b'Error: invalid network policy: allow entry 1 "*": unsupported wildcard pattern\n'),
            ({"sandbox": workspace, "networkPolicyStrict": False,
              "networkPolicy": {"deny": ["ok.example", "\x1b]0;title\x07*"], "Default": "deny"}},
             ["127.0.0.2"],
             1,
             ['network mode: Direct: the "networkPolicy" is invalid, so the proxy cannot start, '
              'and "networkPolicyStrict" is false',
              'warning: the network policy has no member "Default"; it is ignored; did you mean '
              '"default"?',
              '127.0.0.2 (127.0.0.2:443): allow, reason network mode Direct (not filtered), '
              'no rule, addresses 127.0.0.2'],
             b'Error: invalid network policy: deny entry 2 "\\u001b]0;title\\u0007*": '
             b'unsupported wildcard pattern\n'),
            ({"sandbox": workspace, "networkPolicy": {"version": 2}},
             ["127.0.0.2"],
             1,
             ['network mode: Deny: the "networkPolicy" is invalid, so the proxy cannot start, '
              'and "networkPolicyStrict" is not given (default true)',
              '127.0.0.2 (127.0.0.2:443): deny, reason network mode Deny (every connection '
              'fails), no rule, addresses 127.0.0.2'],
             b'Error: invalid network policy: "version" is 2; only version 1 is known\n'),
        ]
        for document, destinations, status, stdout_lines, stderr in cases:
            with self.subTest(document=document, destinations=destinations):
                path, result = self.explain(document, *destinations)
                self.assertEqual(result.returncode, status, result.stderr)
                self.check_lines(result.stdout.decode().splitlines(), stdout_lines)
                self.assertEqual(result.stderr, stderr)
                self.assertTrue(os.path.exists(path), "the policy file stays")

    def test_runs_nothing_and_writes_no_log(self):
        log_path = os.path.join(self.dir, "decisions.jsonl")
        marker = os.path.join(self.dir, "ran")
        path, result = self.explain(
            {"sandbox": {"type": "insecure_none"},
             "networkPolicy": {"allow": ["127.0.0.2"], "logging": {"decisionLogPath": log_path}}},
            "127.0.0.2")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(log_path))
        # A command after the destinations is refused, not run.
        result = run_sandbox("--policy", path, "--explain", "127.0.0.2", "--", "sh", "-c",
                             f"echo > {marker}", env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr,
                         b"Error: --explain runs nothing, but a command was given: sh\n")
        self.assertFalse(os.path.exists(marker))
        self.assertTrue(os.path.exists(path))

    def test_file_failures_are_those_of_a_run(self):
        result = run_sandbox("--policy", "no-such-dir/p.json", "--explain", "127.0.0.2",
                             env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.startswith(
            b"Error: Failed to read policy file no-such-dir/p.json: "), result.stderr)
        path, result = self.explain('{"networkPolicy":{}}', "127.0.0.2")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr,
                         b"Error: Failed to parse policy file: missing field `sandbox` at line 1 "
                         b"column 20\n")
        result = run_sandbox("--explain", "127.0.0.2", env=self.env)
        self.assertEqual((result.returncode, result.stderr), (1, b"Error: --policy is required\n"))

    def test_help_shows_it(self):
        result = run_sandbox("--help", env=self.env)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout.decode(), r"\n  --explain DEST \.\.\. +Explain the policy")


if __name__ == "__main__":
    unittest.main()
