"""The normal mode end to end: policy file, network mode, proxy child, command, clean-up."""
import json
import os
import shutil
import socket
import tempfile
import unittest

from harness import PROXY_GET, WINDOWS, Origin, run_sandbox, windows_path, wine_profile_dir

WINE_NOISE = {"WINECONFIGDIR", "WINEDATADIR", "WINEDLLDIR0", "WINEHOMEDIR", "WINELOADER",
              "WINEUSERLOCALE", "WINEUSERNAME", "SYSTEMDRIVE", "SYSTEMROOT", "COMSPEC", "PROMPT"}


def print_env_command():
    return ["cmd", "/c", "set"] if WINDOWS else ["sh", "-c", "env"]


def parse_env(stdout):
    env = {}
    for line in stdout.decode(errors="replace").splitlines():
        name, sep, value = line.partition("=")
        if sep and name and name.upper() not in WINE_NOISE:
            env[name] = value.rstrip("\r")
    return env


class NormalMode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tarnel-normal-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = {k: v for k, v in os.environ.items()
                    if k.upper() not in ("SBX_DEBUG", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                         "NO_PROXY", "TARNEL_SANDBOX_SESSION_ID",
                                         "GIT_ALLOW_PROTOCOL", "NODE_USE_ENV_PROXY")}
        self.env["HOME"] = self.dir
        self.profile = wine_profile_dir() if WINDOWS else self.dir

    def write_policy(self, sandbox, network_policy=None, strict=None, name="policy.json"):
        document = {"sandbox": sandbox}
        if network_policy is not None:
            document["networkPolicy"] = network_policy
        if strict is not None:
            document["networkPolicyStrict"] = strict
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def workspace(self, network_access=None):
        sandbox = {"type": "workspace_readwrite", "cwd": self.dir}
        if network_access is not None:
            sandbox["networkAccess"] = network_access
        return sandbox

    def run_env(self, policy_path, *extra, env=None):
        result = run_sandbox(*extra, "--policy", policy_path, "--", *print_env_command(),
                             env=env or self.env)
        return result, parse_env(result.stdout)

    def test_mode_table(self):
        allow_all = {"default": "allow"}
        broken = {"version": 2}
        cases = [
            # sandbox, network policy, strict, preflight, expected mode, extra stderr lines
            ({"type": "insecure_none"}, None, None, False, "direct", []),
            (self.workspace(True), allow_all, None, True, "direct", []),
            (self.workspace(True), allow_all, None, False, "proxy", []),
            (self.workspace(True), broken, None, False, "deny",
             ['Error: Failed to start network proxy: invalid network policy: "version" is 2; '
              'only version 1 is known',
              "sandbox: policy strict enabled; network access disabled"]),
            (self.workspace(True), broken, False, False, "direct",
             ['Error: Failed to start network proxy: invalid network policy: "version" is 2; '
              'only version 1 is known']),
            (self.workspace(True), None, None, False, "direct", []),
            (self.workspace(), None, None, False, "deny", []),
            (self.workspace(), allow_all, None, False, "deny",
             ["sandbox: network policy provided but network_access is false"]),
            (self.workspace(), allow_all, None, True, "deny",
             ["sandbox: network policy provided but network_access is false"]),
        ]
        for sandbox, network_policy, strict, preflight, mode, stderr_lines in cases:
            with self.subTest(sandbox=sandbox, network_policy=network_policy, strict=strict,
                              preflight=preflight):
                path = self.write_policy(sandbox, network_policy, strict)
                extra = ["--preflight-only"] if preflight else []
                result, env = self.run_env(path, *extra)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines(), stderr_lines)
                self.assertFalse(os.path.exists(path), "policy file deleted after the run")
                if preflight:
                    self.assertEqual(result.stdout, b"")
                    continue
                proxy = env.get("HTTP_PROXY")
                if mode == "direct":
                    self.assertIsNone(proxy)
                    self.assertNotIn("SBX_NONET_ACTIVE", env)
                    self.assertNotIn("GIT_ALLOW_PROTOCOL", env)
                    self.assertNotIn("NODE_USE_ENV_PROXY", env)
                elif mode == "deny":
                    self.assertEqual(proxy, "http://127.0.0.1:9")
                    self.assertEqual(env.get("SBX_NONET_ACTIVE"), "1")
                    self.assertEqual(env.get("GIT_ALLOW_PROTOCOL"), "file")
                    self.assertEqual(env.get("NODE_USE_ENV_PROXY"), "1")
                else:
                    self.assertRegex(proxy, r"^http://127\.0\.0\.1:[1-9][0-9]*$")
                    self.assertRegex(env.get("SOCKS_PROXY", ""), r"^socks5://127\.0\.0\.1:[1-9][0-9]*$")
                    self.assertNotIn("SBX_NONET_ACTIVE", env)
                    self.assertEqual(env.get("GIT_ALLOW_PROTOCOL"), "file:http:https")
                    self.assertEqual(env.get("NODE_USE_ENV_PROXY"), "1")
                self.assertEqual(env.get("GIT_PAGER"), "more.com")

    def test_policy_errors_read_as_sentences(self):
        start_failure = "Error: Failed to start network proxy: invalid network policy: "
        strict_line = "sandbox: policy strict enabled; network access disabled"
        cases = [
            # network policy, strict, expected mode, standard error lines
            ({"allow": ["*"]}, None, "deny",
             [start_failure + 'allow entry 1 "*": unsupported wildcard pattern', strict_line]),
            ({"allow": ["ok.example", "*."], "deny": ["a.example", " "]}, False, "direct",
             [start_failure + 'deny entry 2 " ": empty pattern']),
            ({"default": "Allow"}, True, "deny",
             [start_failure + 'member "default": unknown variant `Allow`, expected one of '
              '`allow`, `deny`', strict_line]),
            ({"allow": "example.com"}, None, "deny",
             [start_failure + 'member "allow": invalid type: string "example.com", expected an '
              'array of strings', strict_line]),
            ({"deny": ["ok.example", 7]}, False, "direct",
             [start_failure + 'deny entry 2: invalid type: integer `7`, expected a string']),
            ({"logging": {"logFormat": "text"}}, False, "direct",
             [start_failure + 'member "logging.logFormat": unknown variant `text`, expected '
              '`jsonl`']),
            # Policy text cannot write to the terminal.
            ({"allow": ["\x1b]0;owned\x07\x1b[2J*\n"]}, False, "direct",
             [start_failure + 'allow entry 1 "\\u001b]0;owned\\u0007\\u001b[2J*\\n": '
              'unsupported wildcard pattern']),
        ]
        for network_policy, strict, mode, stderr_lines in cases:
            with self.subTest(network_policy=network_policy, strict=strict):
                path = self.write_policy(self.workspace(True), network_policy, strict)
                result, env = self.run_env(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines(), stderr_lines)
                expected_proxy = "http://127.0.0.1:9" if mode == "deny" else None
                self.assertEqual(env.get("HTTP_PROXY"), expected_proxy)
                self.assertFalse(os.path.exists(path), "policy file deleted after the run")

    def test_proxy_child_gone_after_run_and_exit_status_passed_on(self):
        path = self.write_policy(self.workspace(True), {"default": "allow"})
        command = (["cmd", "/c", "echo %HTTP_PROXY%& exit 3"] if WINDOWS
                   else ["sh", "-c", 'echo "$HTTP_PROXY"; exit 3'])
        result = run_sandbox("--policy", path, "--", *command, env=self.env)
        self.assertEqual(result.returncode, 3, result.stderr)
        port = int(result.stdout.decode().strip().rsplit(":", 1)[1])
        self.assertNotEqual(port, 9, "the run must have had a proxy child")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        log = os.path.join(self.profile, ".tarnel-sandbox", "sandbox_commands.qarn.log")
        with open(log, "rb") as f:
            lines = f.read().decode().splitlines()
        summary = " ".join(command)
        self.assertIn(f"START: {summary}", lines)
        self.assertEqual(lines[-1], f"FAILURE: {summary} (exit code 3)")

    def test_policy_file_kept_with_debug_switch(self):
        path = self.write_policy({"type": "insecure_none"})
        env = dict(self.env, SBX_DEBUG="")
        result = run_sandbox("--policy", path, "--", *print_env_command(), env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(path))

    def test_debug_events_are_in_the_log_when_the_run_ends(self):
        log_path = os.path.join(self.dir, "decisions.jsonl")
        path = self.write_policy(self.workspace(False), {
            "logging": {"decisionLogPath": windows_path(log_path) if WINDOWS else log_path}})
        result = run_sandbox("--policy", path, "--", *print_env_command(),
                             env=dict(self.env, SBX_DEBUG=""))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(log_path) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([(r["event"], r["message"]) for r in records],
                         [("debug", "network policy provided while sandbox network_access=false")])

    def test_read_and_parse_failures_keep_the_file(self):
        bad_utf8 = os.path.join(self.dir, "bad.json")
        with open(bad_utf8, "wb") as f:
            f.write(b'{"sandbox":{"type":"insecure_none","x":"\xff"}}')
        no_sandbox = os.path.join(self.dir, "nosandbox.json")
        with open(no_sandbox, "w") as f:
            f.write('{"networkPolicy":{}}')
        result = run_sandbox("--policy", bad_utf8, "--", "x", env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(f"Error: Failed to read policy file {bad_utf8}: ".encode()))
        result = run_sandbox("--policy", no_sandbox, "--", "x", env=self.env)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"Error: Failed to parse policy file: missing field `sandbox`"),
                        result.stderr)
        self.assertTrue(os.path.exists(bad_utf8) and os.path.exists(no_sandbox))

    @unittest.skipIf(WINDOWS, "curl here is a Linux program; the Windows proxy run is covered elsewhere")
    def test_curl_through_the_proxy_child(self):
        allowed, denied = Origin("127.0.0.2", "allowed"), Origin("127.0.0.3", "denied")
        self.addCleanup(allowed.close)
        self.addCleanup(denied.close)
        log_path = os.path.join(self.dir, "decisions.jsonl")
        path = self.write_policy(self.workspace(True), {
            "allow": ["127.0.0.2"], "deny": ["127.0.0.3"],
            "logging": {"decisionLogPath": log_path}})
        script = ('curl -sS --max-time 10 "$1"; '
                  'curl -sS --max-time 10 -o /dev/null -w "%{http_code}\\n" "$2"')
        result = run_sandbox("--policy", path, "--", "sh", "-c", script, "sh", allowed.url, denied.url,
                             env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, allowed.body + b"403\n")
        with open(log_path) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([(r["host"], r["decision"], r["reason"]) for r in records],
                         [("127.0.0.2", "allow", "allow_list"), ("127.0.0.3", "deny", "deny_list")])

    def test_program_of_the_platform_through_the_proxy_child(self):
        allowed, denied = Origin("127.0.0.2", "allowed"), Origin("127.0.0.3", "denied")
        self.addCleanup(allowed.close)
        self.addCleanup(denied.close)
        tool = windows_path(PROXY_GET) if WINDOWS else PROXY_GET
        fetch = lambda url: run_sandbox("--policy", self.write_policy(
            self.workspace(True), {"allow": ["127.0.0.2"]}), "--", tool, url, env=self.env)
        result = fetch(allowed.url)
        self.assertEqual(result.returncode, 0, result.stderr)
        status_line, _, body = result.stdout.replace(b"\r\n", b"\n").partition(b"\n")
        self.assertRegex(status_line, rb"^HTTP/1\.[01] 200 OK$")
        self.assertEqual(body, allowed.body)
        result = fetch(denied.url)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, rb"^HTTP/1\.1 403 Forbidden\r?\n")
        self.assertIn(b"Blocked by sandbox network policy", result.stdout)


if __name__ == "__main__":
    unittest.main()
