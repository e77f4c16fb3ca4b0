"""Command line and mode selection of the real binary: messages, streams and exit statuses."""
import unittest

from harness import run_sandbox

NO_COMMAND = b"Error: No command specified to execute\n"
POLICY_REQUIRED = b"Error: --policy is required\n"
MISSING_POLICY_JSON = b"Error: --policy-json is required in proxy mode\n"


class ModeSelection(unittest.TestCase):
    def check(self, args, status, stdout=b"", stderr=b""):
        result = run_sandbox(*args)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr), args)

    def test_failures_have_exact_messages(self):
        cases = [
            (["git-ssh-dial", "host"], 1, b"", b"Error: git-ssh-dial is only supported on macOS and Linux\n"),
            (["socks-connect", "127.0.0.1", "1080"], 1, b"", b"Error: socks-connect is only supported on macOS and Linux\n"),
            (["Git-SSH-Dial"], 1, b"", POLICY_REQUIRED),
            ([], 1, b"", NO_COMMAND),
            (["--policy", "p.json"], 1, b"", NO_COMMAND),
            (["--preflight-only", "--policy", "p.json"], 1, b"", NO_COMMAND),
            (["--foo"], 1, b"", POLICY_REQUIRED),
            (["cmd", "--policy", "p.json"], 1, b"", POLICY_REQUIRED),
            (["--run-proxy"], 1, b"ERR missing_policy\n", MISSING_POLICY_JSON),
            (["--run-proxy", "--policy", "p.json", "cmd"], 1, b"ERR missing_policy\n", MISSING_POLICY_JSON),
            (["--run-proxy", "--run-socket-forwarder"], 1, b"ERR missing_policy\n", MISSING_POLICY_JSON),
            (["--run-socket-forwarder"], 1, b"", b"Error: --forwarder-socket is required in socket forwarder mode\n"),
            (["--run-socket-forwarder", "--forwarder-socket", "s"], 1, b"",
             b"Error: --forwarder-http-port is required in socket forwarder mode\n"),
            (["--run-socket-forwarder", "--forwarder-socket", "s", "--forwarder-http-port", "1"], 1, b"",
             b"Error: Socket forwarder failed: Socket forwarder is only supported on Unix platforms\n"),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                self.check(args, status, stdout, stderr)

    def test_usage_errors_exit_with_two(self):
        for args in (["--policy"], ["--policy", "a", "--policy", "b", "x"], ["--run-proxy=true"],
                     ["--forwarder-http-port", "70000", "--policy", "p", "x"], ["--preflight-only", "--preflight-only"]):
            with self.subTest(args=args):
                result = run_sandbox(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertNotEqual(result.stderr, b"")

    def test_help(self):
        result = run_sandbox("--help")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn(b"Sandboxing helper for Quenlith shell-exec", result.stdout)
        self.assertIn(b"--preflight-only", result.stdout)
        self.assertNotIn(b"--run-proxy", result.stdout)

    def test_policy_path_as_typed_in_read_failure(self):
        result = run_sandbox("--policy", "no-such-dir/p.json", "--", "git", "push", "--force")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"Error: Failed to read policy file no-such-dir/p.json: "), result.stderr)


class ProxyOnlyFailures(unittest.TestCase):
    def test_policy_errors_become_one_err_word(self):
        result = run_sandbox("--run-proxy", "--policy-json", '{"version":2}')
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"ERR proxy_policy_error__policy_validation_error__unsupported_policy_version_2_\n")
        self.assertEqual(result.stderr, b"Error: Failed to start proxy: proxy policy error: "
                                        b"policy validation error (unsupported policy version 2)\n")

    def test_unreadable_policy_json(self):
        result = run_sandbox("--run-proxy", "--policy-json", "not json")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.startswith(b"ERR proxy_policy_error__policy_parse_error__"), result.stdout)
        self.assertEqual(result.stdout.count(b"\n"), 1)
        self.assertTrue(result.stderr.startswith(b"Error: Failed to start proxy: proxy policy error: policy parse error ("))


if __name__ == "__main__":
    unittest.main()
